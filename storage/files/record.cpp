#include "storage/files/record.h"

#include <shlobj.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include "storage/files/copy_mutex.h"
#include "storage/files/file_io.h"
#include "storage/files/flusher.h"
#include "storage/files/legacy_record.h"
#include "storage/files/record_format.h"

namespace {

// The records' folder under the user's local application data, which only the
// user can write, as the registry key before it.
const wchar_t kRecordFolder[] = L"Nubrel\\Copies";
const wchar_t kRecordSuffix[] = L".record";
// The same record once what it names is flushed: what a start after a power
// cut goes by, as the newest record may then name what never reached the disk.
const wchar_t kFlushedSuffix[] = L".flushed";

// Looked up once a run: the shell's answer costs more than a record's write.
bool RecordFolder(wchar_t* path, bool make) {
    wchar_t* known = app.folder.recordDir;
    wchar_t base[MAX_PATH];
    if (!known[0]) {
        if (SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, base) != S_OK ||
            swprintf(known, MAX_PATH, L"%ls\\%ls", base, kRecordFolder) < 0) {
            known[0] = L'\0';
            return false;
        }
    }
    wcscpy_s(path, MAX_PATH, known);
    if (make && GetFileAttributesW(known) == INVALID_FILE_ATTRIBUTES) {
        wchar_t* leaf = wcsrchr(path, L'\\');
        if (leaf) *leaf = L'\0';
        CreateDirectoryW(path, nullptr);
        wcscpy_s(path, MAX_PATH, known);
        CreateDirectoryW(path, nullptr);
    }
    return true;
}

// A copy's name as MakeCopyName gives one: digits, a dot, hex digits.
bool CopyName(const std::wstring& name) {
    if (name.empty() || name.size() >= 64) return false;
    for (wchar_t c : name)
        if (!iswalnum(c) && c != L'.' && c != L'-' && c != L'_') return false;
    return true;
}

bool RecordPath(const wchar_t* copy, const wchar_t* suffix, wchar_t* path, bool make) {
    wchar_t folder[MAX_PATH];
    return CopyName(copy) && RecordFolder(folder, make) &&
           swprintf(path, MAX_PATH, L"%ls\\%ls%ls", folder, copy, suffix) >= 0;
}

// A record file's bytes and, when asked, whether it was written since the
// system started: one written before may not be what reached the disk.
std::vector<BYTE> ReadWholeFile(const wchar_t* path, bool* thisBoot) {
    std::vector<BYTE> data;
    if (thisBoot) *thisBoot = false;
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return data;
    LARGE_INTEGER size;
    // A record is some tens of kilobytes: anything far past that is no record.
    if (GetFileSizeEx(file, &size) && size.QuadPart > 0 && size.QuadPart < (16 << 20)) {
        data.resize(static_cast<size_t>(size.QuadPart));
        if (!ReadAt(file, 0, data.data(), data.size())) data.clear();
    }
    FILE_BASIC_INFO basic;
    if (thisBoot && GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) {
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        const ULONGLONG boot =
            ((static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime) - GetTickCount64() * 10000;
        *thisBoot = static_cast<ULONGLONG>(basic.LastWriteTime.QuadPart) > boot;
    }
    CloseHandle(file);
    return data;
}

bool OwnCopy(const wchar_t* copy) { return wcscmp(copy, app.folder.copyName) == 0; }

// A copy's two halves as recorded now: its file, or else what an earlier
// version left in the registry (then true). Its newest record stands unless
// the system has started since it was written, or it is damaged: then the
// flushed one, when there is one.
bool ReadHalves(const std::wstring& copy, std::vector<BYTE>* files, std::vector<BYTE>* drawing) {
    files->clear();
    drawing->clear();
    wchar_t path[MAX_PATH], flushed[MAX_PATH];
    // This copy's own record was written in this run of the system, at its last change.
    const bool own = OwnCopy(copy.c_str());
    bool thisBoot = false;
    if (RecordPath(copy.c_str(), kRecordSuffix, path, false) &&
        RecordPath(copy.c_str(), kFlushedSuffix, flushed, false)) {
        const bool newest = ParseRecord(ReadWholeFile(path, own ? nullptr : &thisBoot), files, drawing);
        if (newest && (own || thisBoot)) return false;
        std::vector<BYTE> f, d;
        if (ParseRecord(ReadWholeFile(flushed, nullptr), &f, &d)) {
            files->swap(f);
            drawing->swap(d);
            return false;
        }
        if (newest) return false;
    }
    files->clear();
    drawing->clear();
    return ReadLegacyHalves(copy, files, drawing);
}

// Not flushed here: a flush waits for the whole disk when it is busy, and
// would hold the stroke up with it. The flushed copy follows on its own thread.
bool WriteWholeRecord(const wchar_t* path, const BYTE* data, DWORD size) {
    return WriteWholeFile(path, data, size, false);
}

// Every file a copy's record may leave: the fresh files a whole write renames.
const wchar_t* const kRecordFiles[] = {kFlushedSuffix, L".flushed.new", kRecordSuffix, L".record.new"};

// This copy's own flushes end first, so what it took over is on disk before
// the copy it took it from loses it; the flushed copy goes before the record.
void DeleteRecordFiles(const wchar_t* copy) {
    if (OwnCopy(copy)) DropFlushes();
    else FinishFlushes();
    wchar_t path[MAX_PATH];
    for (const wchar_t* suffix : kRecordFiles)
        if (RecordPath(copy, suffix, path, false)) DeleteFileW(path);
}

// Writes one half of a copy's record, the other half as it is recorded now;
// with both empty the record goes. This copy's own is flushed after, if asked.
bool PutHalf(const wchar_t* copy, const std::vector<BYTE>* files, const std::vector<BYTE>* drawing, bool flush) {
    std::vector<BYTE> oldFiles, oldDrawing;
    const bool legacy = ReadHalves(copy, &oldFiles, &oldDrawing);
    if (!files) files = &oldFiles;
    if (!drawing) drawing = &oldDrawing;
    wchar_t path[MAX_PATH];
    if (!RecordPath(copy, kRecordSuffix, path, true)) return false;
    // The same record again (an activation's blank on a clean canvas) costs nothing.
    if (*files == oldFiles && *drawing == oldDrawing && !(files->empty() && drawing->empty())) return true;
    if (files->empty() && drawing->empty()) {
        DeleteRecordFiles(copy);
        DeleteLegacyValues(copy, true);
        return GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES;
    }
    RecordFileHead head = {kRecordMagic, static_cast<DWORD>(files->size()), static_cast<DWORD>(drawing->size())};
    std::vector<BYTE> bytes(sizeof head);
    memcpy(bytes.data(), &head, sizeof head);
    bytes.insert(bytes.end(), files->begin(), files->end());
    bytes.insert(bytes.end(), drawing->begin(), drawing->end());
    const bool own = OwnCopy(copy);
    if (!own) FinishFlushes();
    if (!writeRecordFile(path, bytes.data(), static_cast<DWORD>(bytes.size()))) return false;
    wchar_t flushed[MAX_PATH];
    if (RecordPath(copy, kFlushedSuffix, flushed, false)) {
        if (own && flush) {
            QueueFlush(flushed, bytes, OwnFiles(*files));
        } else if (!own) {
            DeleteFileW(flushed);  // another copy's record, rewritten: the one above stands for it now
        }
    }
    // The file now stands for the copy: what an earlier version wrote is stale.
    if (legacy) DeleteLegacyValues(copy, true);
    return true;
}

// A copy's record as it is now: false when there is none.
bool ReadRecord(const std::wstring& name, CopyRecord* r) {
    std::vector<BYTE> files;
    ReadHalves(name, &files, &r->drawing);
    if (files.empty() && r->drawing.empty()) return false;
    r->name = name;
    r->files = OwnFiles(files);
    r->running = CopyRuns(name.c_str());
    return true;
}

// The names of the copies on record: their files, and an earlier version's values.
std::vector<std::wstring> RecordedNames() {
    std::vector<std::wstring> names;
    auto add = [&](const std::wstring& name) {
        if (!CopyName(name) || name == app.folder.copyName) return;
        for (const std::wstring& n : names)
            if (n == name) return;
        names.push_back(name);
    };
    // A flushed record whose newest one a cut took names a copy too.
    wchar_t folder[MAX_PATH], pattern[MAX_PATH];
    for (const wchar_t* kind : {kRecordSuffix, kFlushedSuffix}) {
        if (!RecordFolder(folder, false) || swprintf(pattern, MAX_PATH, L"%ls\\*%ls", folder, kind) < 0) break;
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW(pattern, &found);
        if (search == INVALID_HANDLE_VALUE) continue;
        const size_t suffix = wcslen(kind);
        do {
            std::wstring name = found.cFileName;
            if (name.size() > suffix && _wcsicmp(name.c_str() + name.size() - suffix, kind) == 0)
                add(name.substr(0, name.size() - suffix));
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    for (const std::wstring& name : LegacyNames()) add(name);
    return names;
}

}  // namespace

bool (*writeRecordFile)(const wchar_t*, const BYTE*, DWORD) = WriteWholeRecord;

std::vector<CopyRecord> ReadOtherRecords() {
    std::vector<CopyRecord> records;
    CopyRecord r;
    for (const std::wstring& name : RecordedNames())
        if (ReadRecord(name, &r)) records.push_back(r);
    return records;
}

bool ReadCopyRecord(const std::wstring& name, CopyRecord* now) {
    return CopyName(name) && name != app.folder.copyName && ReadRecord(name, now);
}

bool WriteFilesRecord(const wchar_t* copy, const WorkFile* files, size_t count, bool flush) {
    std::vector<BYTE> bytes(count * sizeof(WorkFile));
    if (count) memcpy(bytes.data(), files, bytes.size());
    return PutHalf(copy, &bytes, nullptr, flush);
}

bool WriteCopyRecord(const wchar_t* copy, const WorkFile* files, size_t count, const std::vector<BYTE>& drawing) {
    std::vector<BYTE> bytes(count * sizeof(WorkFile));
    if (count) memcpy(bytes.data(), files, bytes.size());
    return PutHalf(copy, &bytes, &drawing, true);
}

bool WriteDrawingRecord(const wchar_t* copy, const std::vector<BYTE>& drawing, bool flush) {
    return PutHalf(copy, nullptr, &drawing, flush);
}

void ForgetDrawingRecord(const wchar_t* copy) {
    const std::vector<BYTE> none;
    PutHalf(copy, nullptr, &none, true);
}

void ForgetCopyRecord(const wchar_t* copy) {
    DeleteRecordFiles(copy);
    DeleteLegacyValues(copy, true);
}

namespace {

// A record under a name no copy has (moved, its name cut or run on) may still
// hold a whole drawing: it takes a name of its own, which no copy runs under
// (no process has the id 0), and is offered or removed as any other.
std::wstring AdoptedName(const std::wstring& stray) {
    unsigned long long hash = 14695981039346656037ull;
    for (wchar_t c : stray) hash = (hash ^ static_cast<unsigned long long>(towlower(c))) * 1099511628211ull;
    wchar_t name[24];
    swprintf(name, 24, L"0.%016llx", hash);
    return name;
}

}  // namespace

void RemoveStrayRecords() {
    wchar_t folder[MAX_PATH], pattern[MAX_PATH];
    if (!RecordFolder(folder, false) || swprintf(pattern, MAX_PATH, L"%ls\\*", folder) < 0) return;
    std::vector<std::wstring> stray, adopted, copies;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        const std::wstring name = found.cFileName;
        for (const wchar_t* suffix : kRecordFiles) {
            const size_t n = wcslen(suffix);
            if (name.size() <= n || _wcsicmp(name.c_str() + name.size() - n, suffix) != 0) continue;
            const std::wstring copy = name.substr(0, name.size() - n);
            const bool whole = suffix == kRecordSuffix || suffix == kFlushedSuffix;
            if (!CopyName(copy)) {
                stray.push_back(std::wstring(folder) + L"\\" + name);
                adopted.push_back(whole ? std::wstring(folder) + L"\\" + AdoptedName(copy) + suffix : L"");
            } else if (!OwnCopy(copy.c_str())) {
                copies.push_back(copy);
            }
            break;
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    // No copy is ever named so: none runs under it, nor can claim it. A whole
    // record goes under its adopted name, the rest goes.
    for (size_t i = 0; i < stray.size(); ++i)
        if (adopted[i].empty() || !MoveFileExW(stray[i].c_str(), adopted[i].c_str(), 0)) DeleteFileW(stray[i].c_str());
    std::sort(copies.begin(), copies.end());
    copies.erase(std::unique(copies.begin(), copies.end()), copies.end());
    CopyRecord r;
    for (const std::wstring& copy : copies) {
        // Claimed only when it looks so, and acted on as it is then: a start
        // may be taking a whole one over.
        HANDLE claim = ReadRecord(copy, &r) || CopyRuns(copy.c_str()) ? nullptr : ClaimDeadCopy(copy.c_str());
        if (claim && !ReadRecord(copy, &r) && !CopyRuns(copy.c_str())) DeleteRecordFiles(copy.c_str());
        if (claim) CloseHandle(claim);
    }
}

void RemoveRecordKeyIfEmpty() {
    RemoveLegacyKeyIfEmpty();
    // The records' folders go once empty; RemoveDirectoryW removes nothing else.
    wchar_t folder[MAX_PATH];
    if (!RecordFolder(folder, false)) return;
    RemoveDirectoryW(folder);
    wchar_t* leaf = wcsrchr(folder, L'\\');
    if (leaf) *leaf = L'\0';
    RemoveDirectoryW(folder);
}
