// Where each copy lists what it made, so that the copies after it can remove
// those files, or give its drawing back, once it is gone. The list lives in the
// user's registry, which outlives a log-off, a restart or a power cut, and
// which nobody but the user can write.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

#include "core/app_state.h"

// One copy's record: the files it made and, while it had a drawing to give
// back, the drawing's own record (empty otherwise).
struct CopyRecord {
    std::wstring name;  // the copy's name: its process id and start time
    bool running;
    std::vector<WorkFile> files;
    std::vector<BYTE> drawing;
};

// A name no other copy has had, for this copy's values and mutex.
void MakeCopyName(wchar_t* name, size_t room);
// The mutex that tells the others this copy runs, made and held for its whole run.
HANDLE MakeCopyMutex(const wchar_t* copy);
bool CopyRuns(const wchar_t* copy);
// The right to take over or remove what a dead copy left, for one start at a
// time: a mutex held until its files are this copy's own or gone. Null when
// another start holds it.
HANDLE ClaimDeadCopy(const wchar_t* copy);

// Every copy's record but this one's (app.folder.copyName).
std::vector<CopyRecord> ReadOtherRecords();
// Writes, in place of what was there, a copy's list of files or its drawing's record.
bool WriteFilesRecord(const wchar_t* copy, const WorkFile* files, size_t count);
bool WriteDrawingRecord(const wchar_t* copy, const std::vector<BYTE>& drawing);
// Removes only the copy's drawing record, or all of it.
void ForgetDrawingRecord(const wchar_t* copy);
void ForgetCopyRecord(const wchar_t* copy);
// The key and its parents go once nothing is left in them.
void RemoveRecordKeyIfEmpty();

// The mutex open and the value write, which a test can make fail.
extern HANDLE (*openCopyMutex)(const wchar_t* name);
extern bool (*writeRecordValue)(HKEY key, const wchar_t* name, const BYTE* data, DWORD size);
