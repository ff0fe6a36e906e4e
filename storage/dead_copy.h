// What a dead copy left, as its record names it: what of its drawing comes
// back, and whether its record still stands for its files.
#pragma once
#include <windows.h>

#include <vector>

#include "storage/drawing_record.h"
#include "storage/files/record.h"

// How the snapshot found stands to its record: why it is offered, or not.
enum class Found {
    kNotOffered,   // not the file the copy made, not whole, not in the program's format, or stale
    kNotNow,       // it or its stroke log held by another program, or a read failed: a later start may offer it
    kAsRecorded,   // not changed since its record, though perhaps behind it (a power cut): its history can come
    kUnconfirmed,  // at the stamp on record, which could not vouch for it (a step under way, an unknown write)
    kNewer,        // written after its record: by the step under way, or by another program
};

// What the death cut short that a restore finishes.
enum class CutShort {
    kNothing,  // or nothing that can be finished
    kStroke,   // a stroke or a Clear going in: its log becomes a step of its own, on top
    kUndo,     // an undo going into the file: put in whole again from the history
    kRedo,     // a redo, the same
};

// What a dead copy's drawing gives back, decided once from its record and its
// files as they are now (WhatComesBackOf), and why.
struct WhatComesBack {
    Found found;
    bool picture;          // the snapshot is offered
    bool steps;            // the undo steps in `drawing` come with it
    CutShort cutShort;
    ULONGLONG size;        // the snapshot's, as judged
    ULONGLONG lastWrite;   // the snapshot's stamp, to find the newest drawing
    Drawing drawing;       // the record, with only the steps that come
    std::vector<BYTE> halfStroke;  // the records of the stroke cut short
    bool halfWhole;                // they are a whole record (a Clear's, a stroke made whole)
};

WhatComesBack WhatComesBackOf(const CopyRecord& copy);

// A whole write's fresh file renamed over the snapshot by a copy killed before
// it wrote its list of files again: the snapshot's entry takes that file's
// identity, and the fresh name's entry goes.
void FollowLateRename(CopyRecord* copy);

// Whether any of the records lists `path`.
bool NamedByOther(const std::vector<CopyRecord>& records, const wchar_t* path);
// A file's index is given out again once the file is gone: a dead copy's
// record may name, by path and identity, a later copy's snapshot. Where a
// record written later names the very same snapshot, this one is stale.
bool Superseded(const std::vector<CopyRecord>& records, const CopyRecord& r);
// A dead copy's files that a running copy lists too are that copy's now: it
// took them over, and died or was killed before it forgot the old record.
bool NamedByRunning(const std::vector<CopyRecord>& records, const CopyRecord& dead);
