// The undo history's steps. A step is one stroke (button down to button up) or
// one Clear; its records, the pixels it changed before and after, go into
// history files next to the snapshot, made and checked by the work-file rules.
// Memory holds where each step lies, the records of the stroke being drawn, and
// the records of steps no history file could take yet.
#pragma once
#include <windows.h>

#include <vector>

#include "core/app_state.h"

struct CodedPicture;

// The canvas marks where steps begin and end.
void BeginStrokeStep();  // a button-down with a drawing tool; it ends a stroke still open
void EndStrokeStep();    // the button-up that ends the stroke
void BeginClearStep();   // before the Clear command's blanking; it ends a stroke's step

// Forgets every step and deletes the history files.
void DropHistory();

// Empties a buffer, keeping its room up to a bound for the next use.
void EmptyBuffer(std::vector<BYTE>* buffer);
// Between recording and applying. Empties app.history.buffer, giving back what
// a large step made it take.
void ClearRecordBuffer();
// Drops the history after a fault: the rest of a stroke under way is not
// recorded either, so undo never brings back half a stroke.
void LoseHistory();
// The history leads back from the picture now current: the held picture, or
// the snapshot file as the history left it.
bool HistoryAtCurrent();
// That picture, whole, as the snapshot file; false when it cannot be read.
bool CurrentPicture(std::vector<BYTE>* image);
// That picture in the records' code.
bool CurrentCoded(CodedPicture* coded);
// A write of the picture the history moved to is done: into the file, or held.
void HistorySettled(bool stored);
// A dead copy's steps and files, taken over as this copy's own.
void TakeHistory(const std::vector<HistoryFile>& files, const std::vector<HistoryStep>& steps, size_t done,
                 unsigned nextSerial);

// A dead copy's half stroke, from its log, as the newest step: `records` lead
// back from the picture now current to the one the history leads from. False,
// and nothing taken, when they do not.
bool TakeHalfStroke(const std::vector<BYTE>& records, bool whole);

// Starts a step: its records lead back to the picture as it is now.
void OpenStep(bool clear);
// The stroke's step, opened at its first change; false when no stroke is
// drawing or its history was lost.
bool StrokeStepOpen();
// The stroke's records grew past a whole picture, or the stroke writes the file
// whole: from now on its step is the picture before it and, at its end, the one after.
bool MakeStrokeWhole();
// The open step, its records in app.history.buffer, joins the steps.
void PushStep();
// Writes the steps held in memory into the files, oldest first, so each file
// holds its steps in order; stops at the first that cannot go.
void WriteHeldSteps();

struct HistoryLimits {
    ULONGLONG fileBytes;    // a step starts a new file once the current one passes this
    ULONGLONG totalBytes;   // the files never hold more: the oldest steps go first
    ULONGLONG memoryBytes;  // steps no file could take are kept in memory up to this
};
extern HistoryLimits historyLimits;
