// The record a copy leaves of its drawing, in its record file beside its list
// of files: where the snapshot is and what it was when last written, and the undo
// steps that lead from it. Written at every change; read by a later start.
#pragma once
#include <windows.h>

#include <vector>

#include "core/app_state.h"

// What may have changed the snapshot after its record was written: nothing, a
// step going in whose records go first into the stroke log (a stroke's
// segments, a Clear), or an undo or a redo being put into the file.
enum Pending : DWORD { kSettled = 0, kStepOpen = 1, kUndoing = 2, kRedoing = 3 };
// The history stamp on record while the history leads from no picture on file
// (a stroke being recorded, a picture held in memory).
const ULONGLONG kNoHistoryStamp = 0;
// A step as recorded: where its records lie in its file.
struct RecordedStep {
    unsigned file;
    DWORD whole, clear;
    LONG clearWidth, clearHeight;
    COLORREF clearColour;
    ULONGLONG offset, length;
};

struct DrawingHead {
    DWORD magic;
    DWORD fileBytes, stepBytes;  // the sizes of one HistoryFile and one RecordedStep
    DWORD pending;               // a Pending: kStepOpen before a stroke or a Clear, kUndoing or kRedoing before a step
    DWORD known;                 // size and stamp are what this copy last wrote
    WCHAR snapshot[MAX_PATH];
    ULONGLONG size, lastWrite;
    ULONGLONG historyStamp;      // the picture's stamp the history leads from, or kNoHistoryStamp
    ULONGLONG done;
    DWORD nextSerial, fileCount, stepCount;
    DWORD blank;                 // nothing drawn since the last Clear: worth only its history
};

struct Drawing {
    DrawingHead head;
    std::vector<HistoryFile> files;
    std::vector<RecordedStep> steps;
};

// The record's bytes, when they are exactly a record as a copy writes one.
bool ParseDrawing(const std::vector<BYTE>& bytes, Drawing* d);
// Whether it was written before an undo or a redo went into the file.
bool Stepping(const DrawingHead& head);
// Whether the steps on record lead back from the picture the record names.
bool HistoryLeadsFromSnapshot(const DrawingHead& head);

// Writes what a later start needs to give this copy's drawing back: where the
// snapshot is, as this copy last left it, the undo history, and what may change
// the snapshot before the next record (`pending`: kSettled, or kStepOpen at a
// button-down and before a Clear's blank). A blank canvas with no steps to undo
// or redo leaves nothing to give back.
void SaveDrawingRecord(Pending pending);
// The same, written before an undo (kUndoing) or a redo (kRedoing) goes into
// the file: should the copy die during it, the next start puts that step in
// whole again. Only a step the record can hold is written so.
void SaveStepRecord(Pending step);
