// What proves a path names the very file or folder a copy made, and no link:
// its identity (volume and index), checked through a handle that takes the
// link itself, never what it points to. The work-file rules stand on these.
#pragma once
#include <windows.h>

#include <string>

#include "core/app_state.h"
#include "storage/files/file_io.h"

// Every open of a work file takes the link itself, never what it points to.
extern const DWORD kNoFollow;
extern const DWORD kShareAll;

bool QueryFile(HANDLE handle, BY_HANDLE_FILE_INFORMATION* info);
// Attributes, times and the file index, without the volume; false for a link
// or another file than `id`.
bool QuickQuery(HANDLE handle, FILE_BASIC_INFO* basic, const FileId& id);

// A real directory (no link, no junction, no file) and its identity; removal
// of such a folder when empty.
bool RealFolder(const wchar_t* path, FileId* id);
bool RemoveFolderIfSame(const wchar_t* path, const FileId& id);

// Deletes an open file through its handle, so the file deleted is the one opened.
bool DeleteOpenFile(HANDLE file);
// Deletes `path` only when it is the file `id`.
bool DeleteFileIfSame(const wchar_t* path, const FileId& id);
// Opens `path` only when it is the file `id`, no link, in a folder that is no link.
HANDLE OpenFileIfSame(const wchar_t* path, const FileId& id, DWORD access, BY_HANDLE_FILE_INFORMATION* info);
// Whether the folder `path` names its file in is a real one, no link.
bool InRealFolder(const wchar_t* path);
// Removes the file, or the empty folder, a copy made; false while it is still
// there as made (another program holds it, a folder not yet empty).
bool RemoveMade(const WorkFile& f);

// Opens by path that need no proof the file is ours, as they change nothing:
// the snapshot read for a repaint, sharing everything, as a reader
// must never stop it from being patched or replaced; and any file's identity.
HANDLE OpenForReading(const wchar_t* path);
bool IdentityOf(const wchar_t* path, BY_HANDLE_FILE_INFORMATION* info);
// The name the file system gives back for an open file, every link on the way
// followed, in its plain form (C:\..., \\server\share\...); false when it
// can't be told.
bool FinalNameOf(HANDLE file, std::wstring* name);
FileId IdOf(const BY_HANDLE_FILE_INFORMATION& info);
// Named exceptions, outside these rules on purpose: the save's opens of the
// user's target (storage/picture/save.cpp), which is no file of ours, and the
// repaint's LoadImageW fallback (storage/picture/paint.cpp), which must read as
// Windows itself reads a picture.
