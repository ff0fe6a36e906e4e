// Puts this copy's record on disk behind the files it names, for a power cut:
// those files flushed first, then a copy of the record written fresh, flushed
// and renamed into place. All of it on a thread of its own, as a flush waits
// for the whole disk when it is busy, and the window must not wait with it.
#pragma once
#include <windows.h>

#include <vector>

#include "core/app_state.h"

// Asks for `record` to be flushed behind `files`, to `target`; a newer ask
// takes the place of one not yet begun.
void QueueFlush(const wchar_t* target, const std::vector<BYTE>& record, const std::vector<WorkFile>& files);
// Does what is asked now, on the caller's thread, once any flush under way ends.
void FinishFlushes();
// Drops what is asked, once any flush under way ends: the record is going.
void DropFlushes();
// Around a rename or a delete of a file a record names: an open to flush it
// would make either fail, so none is open meanwhile. Kept short: nothing in
// between may write a record.
void BeginFileChange();
void EndFileChange();
// Writes a file whole: a fresh one, flushed if asked, then renamed into place,
// so that a crash at any moment leaves the old file or the new one.
bool WriteWholeFile(const wchar_t* path, const BYTE* data, DWORD size, bool flush);
