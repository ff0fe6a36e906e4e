#include "storage/files/copy_mutex.h"

#include <cwchar>

namespace {

// Copies tell each other apart across the whole machine, every session included.
const wchar_t kCopyMutexFormat[] = L"Global\\Nubrel.Copy.%ls";
// Held by the one start that may take a dead copy's files, or remove them.
const wchar_t kClaimMutexFormat[] = L"Global\\Nubrel.Claim.%ls";

HANDLE OpenMutexNamed(const wchar_t* name) {
    return OpenMutexW(SYNCHRONIZE, FALSE, name);
}

// A mutex of the copy's made by us now. One made already is not ours to vouch
// for: another copy's or start's, or another user's, which we may not open.
HANDLE NewMutex(const wchar_t* format, const wchar_t* copy) {
    wchar_t name[96];
    if (swprintf(name, 96, format, copy) < 0) return nullptr;
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
    if (mutex && GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return nullptr;
    }
    return mutex;
}

}  // namespace

HANDLE (*openCopyMutex)(const wchar_t*) = OpenMutexNamed;

// A process id comes back after a restart, and under Wine even sooner: with its
// start time the name is this copy's alone.
void MakeCopyName(wchar_t* name, size_t room) {
    FILETIME created = {}, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    swprintf(name, room, L"%lu.%08lx%08lx", GetCurrentProcessId(), created.dwHighDateTime,
             created.dwLowDateTime);
}

HANDLE MakeCopyMutex(const wchar_t* copy) {
    return NewMutex(kCopyMutexFormat, copy);
}

HANDLE ClaimDeadCopy(const wchar_t* copy) {
    return NewMutex(kClaimMutexFormat, copy);
}

bool CopyRuns(const wchar_t* copy) {
    wchar_t name[96];
    if (swprintf(name, 96, kCopyMutexFormat, copy) < 0) return true;
    HANDLE mutex = openCopyMutex(name);
    DWORD error = GetLastError();
    if (mutex) CloseHandle(mutex);
    // A copy of another user's may hold it and deny us: that copy runs too.
    return mutex || error == ERROR_ACCESS_DENIED;
}
