// A drawing left by a copy that did not exit (killed, crashed, its session
// ended): found at the next start, offered, and taken over with its history.
#pragma once
#include <windows.h>

#include "storage/files/record.h"

// Writes what a later start needs to give this copy's drawing back: where the
// snapshot is, as this copy last left it, and the undo history. A blank canvas
// leaves nothing to give back.
void SaveDrawingRecord();

struct DeadDrawing {
    CopyRecord copy;
    ULONGLONG lastWrite;  // the snapshot's, to find the newest
    bool exact;           // the snapshot is as the record says, so its history can come too
    bool alone;           // no other copy runs, so what is not taken may be removed now
};

// The newest drawing a copy no longer running left whole. Those found blank,
// damaged or changed since are dropped on the way, and the files of copies that
// left no drawing are removed while no other copy runs.
bool FindDeadDrawing(DeadDrawing* found);
// Takes the drawing over as this copy's own: picture, history and files.
bool RestoreDeadDrawing(const DeadDrawing& drawing);
// Forgets the drawing; its files go now while no other copy runs.
void DiscardDeadDrawing(const DeadDrawing& drawing);

// At start, before the first blank: asks whether to restore the drawing found,
// and keeps this copy's snapshot clear of the names other copies still hold.
void RecoverDeadDrawing();
// The question, IDYES or IDNO; a test can answer it.
extern int (*askRestore)();
