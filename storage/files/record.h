// Where each copy lists what it made, so that the copies after it can remove
// those files, or give its drawing back, once it is gone. The list is a file of
// its own under the user's local application data, which nobody but the user
// can write, written whole at every change: it outlives a crash and the end of
// the session, Wine's server dying with it included. (The registry, where
// earlier versions kept it, is written to disk only now and then.)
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

// Every copy's record but this one's (app.folder.copyName).
std::vector<CopyRecord> ReadOtherRecords();
// One other copy's record as it is now; false when it has none.
bool ReadCopyRecord(const std::wstring& name, CopyRecord* now);
// Writes, in place of what was there, a copy's list of files or its drawing's
// record. This copy's own goes on to disk behind what it names (see flusher.h),
// but for one written before what follows it at once writes and flushes its own:
// a drawing's record before a step goes in, a file's name before it is made.
bool WriteFilesRecord(const wchar_t* copy, const WorkFile* files, size_t count, bool flush = true);
bool WriteDrawingRecord(const wchar_t* copy, const std::vector<BYTE>& drawing, bool flush);
// Both at once, in one whole write.
bool WriteCopyRecord(const wchar_t* copy, const WorkFile* files, size_t count, const std::vector<BYTE>& drawing);
// Removes only the copy's drawing record, or all of it.
void ForgetDrawingRecord(const wchar_t* copy);
void ForgetCopyRecord(const wchar_t* copy);
// Removes what in the records' folder is no copy's record: a record file under
// a name no copy has, and the record files of a copy not running that hold no
// record as a copy writes one (claimed first). A record or flushed record under
// a name no copy has is not removed but renamed to one of its own, under which
// no copy runs, so that its drawing is offered or its files go as any other's.
// No other file is touched.
void RemoveStrayRecords();
// The records' folders, and an earlier version's key, go once nothing is left in them.
void RemoveRecordKeyIfEmpty();

// The record's whole write, which a test can make fail.
extern bool (*writeRecordFile)(const wchar_t* path, const BYTE* data, DWORD size);
