// What recording and applying the history share: how a step's records lie in
// its file, the buffer they pass through, and what a fault does.
#pragma once
#include <windows.h>

#include "app/app_state.h"

// A step is its records, one after another, in the order they were written.
// A patch holds the box's pixel rows before and after, bottom row first as in
// the file, three bytes a pixel and no padding. A whole record holds the whole
// file before and after; an after of no bytes is the step's blank Clear picture.
enum : DWORD { kPatchRecord = 1, kWholeRecord = 2 };

struct RecordHead {
    DWORD kind;
    DWORD beforeSize, afterSize;
    LONG width, height;  // a patch's file size, in pixels
    RECT box;            // a patch's box, in file pixels
};

struct Record {
    RecordHead head;
    const BYTE* before;
    const BYTE* after;
};

// Empties app.history.buffer, giving back what a large step made it take.
void ClearRecordBuffer();
// Drops the history after a fault: the rest of a stroke under way is not
// recorded either, so undo never brings back half a stroke.
void LoseHistory();
