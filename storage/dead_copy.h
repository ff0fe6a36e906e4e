// What a dead copy left, as its record names it: whether its drawing can be
// offered, and whether its record still stands for its files.
#pragma once
#include <windows.h>

#include <vector>

#include "storage/drawing_record.h"
#include "storage/files/record.h"

// The file at `path` that the copy made, as its record lists it.
const WorkFile* Listed(const CopyRecord& copy, const wchar_t* path);
// The history comes too only when every step leads back from the very picture
// found, through files exactly as the copy left them.
bool HistoryWhole(const CopyRecord& copy, const Drawing& d);
// The copy's stroke log, when it made one.
const WorkFile* StrokeLogOf(const CopyRecord& copy);
// Whether the copy's drawing can be offered: its snapshot is the file it made,
// whole, in the program's own format. `exact`: not changed since its record,
// though perhaps behind it, so its history can come too. One that cannot be
// read just now (another program holds it or its stroke log, a read fails)
// sets `notNow`: it may be offered at a later start.
bool Offerable(const CopyRecord& copy, Drawing* d, ULONGLONG* lastWrite, bool* exact, bool* notNow = nullptr);
// Whether any of the records lists `path`.
bool NamedByOther(const std::vector<CopyRecord>& records, const wchar_t* path);
// A file's index is given out again once the file is gone: a dead copy's
// record may name, by path and identity, a later copy's snapshot. Where a
// record written later names the very same snapshot, this one is stale.
bool Superseded(const std::vector<CopyRecord>& records, const CopyRecord& r);
// A dead copy's files that a running copy lists too are that copy's now: it
// took them over, and died or was killed before it forgot the old record.
bool NamedByRunning(const std::vector<CopyRecord>& records, const CopyRecord& dead);
