// The program's own files: where they live, which are ours, and how they are
// created, replaced and removed. Every open for writing, move and delete of a
// file in the working folder goes through here, and acts only on a file this
// copy made itself, proven by its identity, never through a link.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

#include "core/app_state.h"
#include "storage/files/file_identity.h"
#include "storage/files/file_io.h"
#include "storage/files/own_names.h"

// A real directory in which a new file can be made.
bool UsableFolder(const wchar_t* path, FileId* id);
// Makes the working folder again when it has gone since start (another copy
// removed it while empty); false when it cannot be made as a real folder.
bool RemakeWorkFolder();

// Between the folder's rules and the files' rules: a folder recorded as this
// copy's; this copy's list written where a later copy finds it after a crash.
void RememberWorkFolder(const wchar_t* path, const FileId& id);
// False when the list could not be written: a file made then would be on no record.
bool SaveWorkFileRecord(bool flush = true);
// Takes a dead copy's files as this copy's, with its drawing's record as it
// stands, in one write of this copy's record; only then is the dead copy's
// record forgotten. False, and nothing changed, when the table has no room or
// the record cannot be written.
bool HandOverWorkFiles(const std::wstring& dead, const std::vector<WorkFile>& files,
                       const std::vector<BYTE>& drawing);

// Creates a file that did not exist, `stem` + ".N" + `suffix` for the first
// free N, open for reading, writing and deletion; its name goes to `made`.
HANDLE CreateFreshFile(const wchar_t* stem, const wchar_t* suffix, wchar_t* made, size_t room,
                       FileId* id);
// The same for a file of the working folder (`made` holds MAX_PATH units); it
// is recorded as this copy's until it is deleted.
HANDLE CreateWorkFile(const wchar_t* stem, const wchar_t* suffix, wchar_t* made);

// A file this copy made outside the working folder (a save's fresh file beside
// the user's): put on record under the name the file system gives back for it,
// before any byte goes in, so that should this copy die before it goes, a later
// copy removes it. `recorded` (MAX_PATH units) gets that name; false when it
// could not go on record (a name of no form of ours, no room, no list written).
bool RecordMadeFile(HANDLE file, const FileId& id, wchar_t* recorded);
// Takes it off the record and leaves the file be: it has taken the user's
// file's name, or it is kept as the user's picture.
void ForgetMadeFile(const wchar_t* recorded);

// Opens a work file of this copy only when `path` still names the very file it
// made; `info` gets its attributes, size, last-write time and index (not its
// volume). INVALID_HANDLE_VALUE otherwise.
HANDLE OpenWorkFile(const wchar_t* path, DWORD access, BY_HANDLE_FILE_INFORMATION* info);
// The same, shared with readers and writers but not with a rename or a delete,
// so that while the handle is open the name stays this very file.
HANDLE HoldWorkFile(const wchar_t* path, DWORD access, BY_HANDLE_FILE_INFORMATION* info);

// Renames the open work file `from` to `to`, replacing what `to` names only
// when that is on this copy's record (a link is replaced itself, never its target).
bool RenameWorkFile(HANDLE file, const wchar_t* from, const wchar_t* to);

// Deletes this copy's work file `path`. A file of ours which cannot go now
// (another program holds it) stays recorded, so that exit, or a later copy,
// tries again; true when it is gone or no longer ours.
void DeleteWorkFile(const wchar_t* path);
bool RemoveWorkFile(const wchar_t* path);
// A list entry whose name went on record before its file was made, and whose
// identity never followed.
bool Unmade(const WorkFile& f);
// Removes what a list entry, this copy's or a dead one's, names: the file or
// empty folder it made, or, for an unmade entry, an empty file no record
// names; false while it stays and should stay on record.
bool RemoveOwnFile(const WorkFile& f);
