// The history files: where the steps' records are kept, next to the snapshot.
// Each is made by the work-file rules and opened only while it is still the
// very file, size and stamp this copy left.
#pragma once
#include <windows.h>

#include "core/app_state.h"

HistoryFile* FindHistoryFile(unsigned serial);
HANDLE OpenHistoryFile(const HistoryFile& f, DWORD access);
// A new, empty history file, last in app.history.files; null when none can be made.
HistoryFile* NewHistoryFile();
// True while `f` is still the very file, size and stamp this copy left.
bool HistoryFileAsLeft(const HistoryFile& f);
// Appends `data`; on a failure, what part of it went in is cut off again.
bool AppendToHistoryFile(HistoryFile* f, const BYTE* data, size_t size);
// Cuts `f` back to its first `size` bytes.
bool CutHistoryFile(HistoryFile* f, ULONGLONG size);
// Deletes app.history.files[from] and every file after it.
void RemoveHistoryFiles(size_t from);
void RemoveOldestHistoryFile();

// Writes into an open history file; a test can make it fail.
extern bool (*historyWrite)(HANDLE file, ULONGLONG at, const BYTE* data, DWORD size);
