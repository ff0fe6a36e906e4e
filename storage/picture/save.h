// Saving the artwork to a file of the user's choosing.
#pragma once
#include <windows.h>

#include <string>

void SaveArtwork(HWND window);

// Copies the snapshot to `target` without ever leaving a half-written target,
// except where it can only be written over in place (see WriteOntoTarget), when
// a failure sets `damaged`. Neither picture is ever lost: when the old one left
// its name and the new one could not take it, `kept` (when given) gets the
// file that holds the new one.
bool CopySnapshotTo(const wchar_t* target, std::wstring* kept = nullptr, bool* damaged = nullptr);
// Replaces the existing `target` with the file `replacement`; a test can make it fail.
extern bool (*replaceTarget)(const wchar_t* target, const wchar_t* replacement);
// Writes the picture into the fresh file beside the target; a test can make it
// stop part way, as a copy killed while it writes.
extern bool (*writeSaveFile)(HANDLE file, const void* data, DWORD size);

// Whether the file name in `path` is one Windows keeps for a device or trims.
bool IsReservedName(const wchar_t* path);
