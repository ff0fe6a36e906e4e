// The program's own files: where they live, which are ours, and how they are
// created, replaced and removed. Every open for writing, move and delete of a
// file in the working folder goes through here, and acts only on a file this
// copy made itself, proven by its identity, never through a link.
#pragma once
#include <windows.h>

#include "app/app_state.h"
#include "storage/record.h"

extern const wchar_t kWorkDir[];
extern const wchar_t kSnapshotPath[];  // the first copy's snapshot, when kWorkDir is usable

bool SameFile(const FileId& a, const FileId& b);
// One WriteFile that must write all of `size`.
bool WriteAll(HANDLE file, const void* data, DWORD size);
// All of `size` bytes read or written at `at`.
bool ReadAt(HANDLE file, ULONGLONG at, BYTE* data, ULONGLONG size);
bool WriteAt(HANDLE file, ULONGLONG at, const BYTE* data, DWORD size);
// Gives an open file a last-write time of our own, later than `*last`, which then
// holds it: a change by anyone else afterwards shows in the time or the size.
bool StampFile(HANDLE file, ULONGLONG* last);
ULONGLONG FileSizeOf(const BY_HANDLE_FILE_INFORMATION& info);
ULONGLONG LastWriteOf(const BY_HANDLE_FILE_INFORMATION& info);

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
// Makes the working folder again when it has gone since start (another copy
// removed it while empty); false when it cannot be made as a real folder.
bool RemakeWorkFolder();

// Between the folder's rules and the files' rules: a real directory (no link,
// no junction, no file) and its identity; removal of such a folder when empty;
// a folder recorded as this copy's; this copy's list written where a later copy
// finds it after a crash.
bool RealFolder(const wchar_t* path, FileId* id);
bool RemoveFolderIfSame(const wchar_t* path, const FileId& id);
void RememberWorkFolder(const wchar_t* path, const FileId& id);
// False when the list could not be written: a file made then would be on no record.
bool SaveWorkFileRecord();
// Takes a dead copy's files as this copy's; false when the table has no room.
bool AdoptWorkFiles(const std::vector<WorkFile>& files);

// Creates a file that did not exist, `stem` + ".N" + `suffix` for the first
// free N, open for reading, writing and deletion; its name goes to `made`.
HANDLE CreateFreshFile(const wchar_t* stem, const wchar_t* suffix, wchar_t* made, size_t room,
                       FileId* id);
// The same for a file of the working folder (`made` holds MAX_PATH units); it
// is recorded as this copy's until it is deleted.
HANDLE CreateWorkFile(const wchar_t* stem, const wchar_t* suffix, wchar_t* made);

// Opens a work file of this copy only when `path` still names the very file it
// made; `info` gets its attributes, size, last-write time and index (not its
// volume). INVALID_HANDLE_VALUE otherwise.
HANDLE OpenWorkFile(const wchar_t* path, DWORD access, BY_HANDLE_FILE_INFORMATION* info);

// Renames the open work file `from` to `to`, replacing whatever name `to` was
// (a link is replaced itself, never its target).
bool RenameWorkFile(HANDLE file, const wchar_t* from, const wchar_t* to);

// Deletes an open file through its handle, so the file deleted is the one opened.
bool DeleteOpenFile(HANDLE file);
// Deletes `path` only when it is the file `id`.
bool DeleteFileIfSame(const wchar_t* path, const FileId& id);
// Opens `path` only when it is the file `id`, and no link.
HANDLE OpenFileIfSame(const wchar_t* path, const FileId& id, DWORD access, BY_HANDLE_FILE_INFORMATION* info);
// Removes the file, or the empty folder, a copy made; false while it is still
// there as made (another program holds it, a folder not yet empty).
bool RemoveMade(const WorkFile& f);
// Deletes this copy's work file `path`. A file of ours which cannot go now
// (another program holds it) stays recorded, so that exit, or a later copy,
// tries again; true when it is gone or no longer ours.
void DeleteWorkFile(const wchar_t* path);
bool RemoveWorkFile(const wchar_t* path);
