// The working folder: picked at start, made again when it has gone, removed at
// exit with this copy's files, and what dead copies left cleared away.
#pragma once
#include <windows.h>

#include "storage/files/record.h"

// Picks the working folder (kWorkDir when it is a real directory we can create
// files in, else a new private folder under the user's temporary folder) and
// this copy's snapshot name in it.
void PrepareWorkFolder();
// Removes this copy's files, those recorded by copies no longer running (but
// a drawing one left for a later start), and the folder when it is still the
// real, empty directory it was at start. What cannot go yet stays on record.
void RemoveWorkFolder();
// Removes what a dead copy recorded; what is still there as it made it stays
// on its record for the next try.
void RemoveDeadCopy(const CopyRecord& copy);
// A dead copy's folder (a real directory, `id`) and snapshot, taken over as
// this copy's; the folder picked at start goes when it is empty.
void MoveWorkFolder(const wchar_t* folder, const FileId& id, const wchar_t* snapshot);
// The `n`th name of this copy's own for its snapshot, in its working folder.
void NameSnapshotOwn(int n);
