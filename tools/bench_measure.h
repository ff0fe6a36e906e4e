// The benchmark's measures: timers, window sizes, and one run of each path it
// times through the program's own handlers.
#pragma once
#include <windows.h>

#include <functional>
#include <vector>

const int kRuns = 200;
const int kStepRuns = 10;
const int kWalk = 200, kWalkRounds = 5;  // the random-walk strokes: segments, and rounds of each
const SIZE kSizes[] = {{640, 640}, {1920, 1080}, {3840, 2160}};  // the canvas sizes of most tables

double Now();  // ms
// The full path of `name` beside the benchmark's exe; false when it does not fit.
bool BesideBenchmark(const wchar_t* name, wchar_t path[MAX_PATH]);
// bench.csv beside the benchmark: each figure the tables print, one a line, at the
// current client size, for tools/charts.py. `size` is a length in pixels or bytes.
bool OpenFigures();
void Figure(const char* table, const char* name, const char* measure, double size, double ms);
bool CloseFigures();
double Median(std::vector<double> times);
double MedianMs(int runs, const std::function<void(int)>& work);
void Pump();

// False when the screen is too small for that size.
bool SetClientSize(HWND window, SIZE size);
// The segment from the press point to a pointer `length` pixels away, in a
// 4:3 diagonal, walking over the canvas so no two runs draw the same line.
POINT SegmentEnd(POINT start, int length);
POINT SegmentStart(int run, int length);
// The old way of one segment: the line, then the whole client area captured and written.
void WholeSegment(HWND window, POINT from, POINT to);

// The old repaint, the whole file through LoadImageW, and one that draws nothing.
LRESULT CALLBACK LoadImagePaintProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK EmptyPaintProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// The median repaint of the whole client area (side 0) or of a side by side square.
double RepaintMs(HWND window, int side);

// A freehand scribble of `segments` 10-pixel steps from the middle of the canvas.
std::vector<POINT> RandomWalk(unsigned seed, int segments);
// One freehand segment through the canvas's own drawing and snapshot path.
double TimedSegment(HWND window, POINT from, POINT to);
// What a segment's record took before records were coded, and a whole file.
ULONGLONG RawPatchBytes(POINT from, POINT to);
ULONGLONG WholeFileBytes();
// One freehand stroke; `buttonUp` gets the time of its button-up.
double TimedStroke(HWND window, const std::vector<POINT>& points, double* buttonUp, ULONGLONG* raw);
// Medians of undoing and redoing the newest step.
void TimedUndoRedo(HWND window, int runs, double* undo, double* redo);
ULONGLONG NewestStepBytes();
// The storage's part of a start and an exit with no drawing left behind.
double StartMs(HWND window);
