#include "storage/files/record.h"

#include <cstring>
#include <cwchar>

#include "storage/files/own_names.h"

namespace {

const wchar_t kRecordKey[] = L"Software\\Corvanta\\Nubrel\\Copies";
const wchar_t kDrawingSuffix[] = L":drawing";
// Copies tell each other apart across the whole machine, every session included.
const wchar_t kCopyMutexFormat[] = L"Global\\Nubrel.Copy.%ls";
// Held by the one start that may take a dead copy's files, or remove them.
const wchar_t kClaimMutexFormat[] = L"Global\\Nubrel.Claim.%ls";

HKEY OpenRecordKey(REGSAM access) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kRecordKey, 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                        nullptr, &key, nullptr) != ERROR_SUCCESS)
        return nullptr;
    return key;
}

bool WriteValue(const std::wstring& name, const void* data, DWORD size) {
    HKEY key = OpenRecordKey(KEY_SET_VALUE);
    if (!key) return false;
    bool ok = writeRecordValue(key, name.c_str(), static_cast<const BYTE*>(data), size);
    RegCloseKey(key);
    return ok;
}

void DeleteValues(const std::wstring& copy, bool files) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kRecordKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
    RegDeleteValueW(key, (copy + kDrawingSuffix).c_str());
    if (files) RegDeleteValueW(key, copy.c_str());
    RegCloseKey(key);
}

std::vector<BYTE> ReadValue(HKEY key, const wchar_t* name) {
    DWORD type = 0, size = 0;
    std::vector<BYTE> data;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_BINARY)
        return data;
    data.resize(size);
    if (RegQueryValueExW(key, name, nullptr, nullptr, data.data(), &size) != ERROR_SUCCESS) size = 0;
    data.resize(size);
    return data;
}

// A list of files exactly as a copy writes one, keeping only the names of the
// program's own making: anything else a value names is never taken or removed.
std::vector<WorkFile> OwnFiles(const std::vector<BYTE>& data) {
    std::vector<WorkFile> files;
    if (data.size() % sizeof(WorkFile) || data.size() / sizeof(WorkFile) > kMaxWorkFiles) return files;
    files.resize(data.size() / sizeof(WorkFile));
    if (!files.empty()) memcpy(files.data(), data.data(), data.size());
    std::vector<WorkFile> own;
    for (const WorkFile& f : files)
        if (f.folder <= 1 && !f.path[MAX_PATH - 1] && OwnWorkName(f.path, f.folder != 0)) own.push_back(f);
    return own;
}

CopyRecord* RecordOf(std::vector<CopyRecord>* records, const std::wstring& copy) {
    for (CopyRecord& r : *records)
        if (r.name == copy) return &r;
    records->push_back(CopyRecord{copy, false, {}, {}});
    return &records->back();
}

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

bool SetBinaryValue(HKEY key, const wchar_t* name, const BYTE* data, DWORD size) {
    return RegSetValueExW(key, name, 0, REG_BINARY, data, size) == ERROR_SUCCESS;
}

}  // namespace

HANDLE (*openCopyMutex)(const wchar_t*) = OpenMutexNamed;
bool (*writeRecordValue)(HKEY, const wchar_t*, const BYTE*, DWORD) = SetBinaryValue;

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

std::vector<CopyRecord> ReadOtherRecords() {
    std::vector<CopyRecord> records;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kRecordKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return records;
    const size_t suffix = wcslen(kDrawingSuffix);
    wchar_t name[128];
    for (DWORD i = 0;; ++i) {
        DWORD length = 128;
        LSTATUS status = RegEnumValueW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status != ERROR_SUCCESS) continue;
        std::wstring value(name, length);
        bool drawing = value.size() > suffix && value.compare(value.size() - suffix, suffix, kDrawingSuffix) == 0;
        std::wstring copy = drawing ? value.substr(0, value.size() - suffix) : value;
        if (copy == app.folder.copyName) continue;
        std::vector<BYTE> data = ReadValue(key, name);
        CopyRecord* r = RecordOf(&records, copy);
        if (drawing) {
            r->drawing = data;
        } else {
            r->files = OwnFiles(data);
        }
    }
    RegCloseKey(key);
    for (CopyRecord& r : records) r.running = CopyRuns(r.name.c_str());
    return records;
}

bool WriteFilesRecord(const wchar_t* copy, const WorkFile* files, size_t count) {
    return WriteValue(copy, files, static_cast<DWORD>(count * sizeof(WorkFile)));
}

bool WriteDrawingRecord(const wchar_t* copy, const std::vector<BYTE>& drawing) {
    return WriteValue(std::wstring(copy) + kDrawingSuffix, drawing.data(), static_cast<DWORD>(drawing.size()));
}

void ForgetDrawingRecord(const wchar_t* copy) {
    DeleteValues(copy, false);
}

void ForgetCopyRecord(const wchar_t* copy) {
    DeleteValues(copy, true);
}

void RemoveRecordKeyIfEmpty() {
    const wchar_t* keys[] = {kRecordKey, L"Software\\Corvanta\\Nubrel", L"Software\\Corvanta"};
    for (const wchar_t* path : keys) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return;
        DWORD subkeys = 1, values = 1;
        RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                         nullptr, nullptr, nullptr, nullptr);
        RegCloseKey(key);
        if (subkeys || values || RegDeleteKeyW(HKEY_CURRENT_USER, path) != ERROR_SUCCESS) return;
    }
}
