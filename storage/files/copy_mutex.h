// Each copy's name and the mutexes named for it: one held for its whole run,
// so the others can tell a running copy from a dead one, and one held by the
// start that takes over or removes what a dead copy left.
#pragma once
#include <windows.h>

// A name no other copy has had, for this copy's values and mutex.
void MakeCopyName(wchar_t* name, size_t room);
// The mutex that tells the others this copy runs, made and held for its whole run.
HANDLE MakeCopyMutex(const wchar_t* copy);
bool CopyRuns(const wchar_t* copy);
// The right to take over or remove what a dead copy left, for one start at a
// time: a mutex held until its files are this copy's own or gone. Null when
// another start holds it.
HANDLE ClaimDeadCopy(const wchar_t* copy);

// The mutex open, which a test can make fail.
extern HANDLE (*openCopyMutex)(const wchar_t* name);
