// What recording and applying the history share: how a step's records lie in
// its file, and the checked way to a history file.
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

HistoryFile* FindHistoryFile(unsigned serial);
// A history file opened only while it is the very file, size and stamp this copy left.
HANDLE OpenHistoryFile(const HistoryFile& f, DWORD access);
// Drops the history after a fault: the rest of a stroke under way is not
// recorded either, so undo never brings back half a stroke.
void LoseHistory();
