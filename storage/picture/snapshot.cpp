#include "storage/picture/snapshot.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/app_state.h"
#include "core/error_box.h"
#include "storage/picture/capture.h"
#include "storage/files/workfiles.h"

namespace {

bool TransferAt(HANDLE file, ULONGLONG at, BYTE* data, DWORD size, bool write) {
    return write ? WriteAt(file, at, data, size) : ReadAt(file, at, data, size);
}

// The whole picture from the start of an open file, which it then ends. The
// headers go out with the first 2 MiB: Linux caches a file in pieces as long as
// the writes that made it, and small pieces at its start make every later write
// through a view there cost several times as much.
bool WritePicture(HANDLE file, const Capture& cap, SnapshotFileState* state) {
    const DWORD first = std::min<DWORD>(cap.info.biSizeImage, (DWORD{1} << 21) - kSnapshotHeaderBytes);
    std::vector<BYTE> head(kSnapshotHeaderBytes + first);
    memcpy(head.data(), &cap.file, sizeof cap.file);
    memcpy(head.data() + sizeof cap.file, &cap.info, sizeof cap.info);
    if (first) memcpy(head.data() + kSnapshotHeaderBytes, cap.bits, first);
    return snapshotWrite(file, 0, head.data(), static_cast<DWORD>(head.size())) &&
           snapshotWrite(file, head.size(), static_cast<const BYTE*>(cap.bits) + first, cap.info.biSizeImage - first) &&
           SetEndOfFile(file) && StampWrittenFile(file, cap.file.bfSize, state);
}

// The write that failed changed the file's time, not its bytes.
bool PutStampBack(HANDLE file, ULONGLONG stamp) {
    FILETIME when = {static_cast<DWORD>(stamp), static_cast<DWORD>(stamp >> 32)};
    return SetFileTime(file, nullptr, nullptr, &when) != 0;
}

// The whole picture into the snapshot file itself, in an order that leaves the
// old picture whole should the disk have no room: first what grows it past its
// old end, taken back on a failure; only then the rest over the old bytes, and
// the end cut last. So the file is never shorter than a header in it says.
// `whole` comes in saying whether the file is the picture app.snapshot.file
// names, and goes out saying whether it still is after a failure: the growth
// taken back, it is given its stamp back too.
bool WritePictureInPlace(HANDLE file, const Capture& cap, SnapshotFileState* state, bool* whole) {
    LARGE_INTEGER old;
    if (!GetFileSizeEx(file, &old)) return false;
    const ULONGLONG size = cap.file.bfSize;
    const ULONGLONG kept = std::max<ULONGLONG>(static_cast<ULONGLONG>(old.QuadPart), kSnapshotHeaderBytes);
    const BYTE* bits = static_cast<const BYTE*>(cap.bits);
    if (size > kept &&
        !snapshotWrite(file, kept, bits + (kept - kSnapshotHeaderBytes), static_cast<DWORD>(size - kept))) {
        *whole = CutAt(file, static_cast<ULONGLONG>(old.QuadPart)) && *whole &&
                 PutStampBack(file, app.snapshot.file.lastWrite);
        return false;
    }
    *whole = false;
    const DWORD over = static_cast<DWORD>(std::min(size, kept));
    BYTE header[kSnapshotHeaderBytes];
    memcpy(header, &cap.file, sizeof cap.file);
    memcpy(header + sizeof cap.file, &cap.info, sizeof cap.info);
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(size);
    return snapshotWrite(file, kSnapshotHeaderBytes, bits, over - kSnapshotHeaderBytes) &&
           snapshotWrite(file, 0, header, kSnapshotHeaderBytes) && SetFilePointerEx(file, end, nullptr, FILE_BEGIN) &&
           SetEndOfFile(file) && StampWrittenFile(file, size, state);
}

// Writes the new picture into a fresh file that then takes the snapshot's name,
// so a failure at any step leaves the previous picture whole. Where that fails
// (another program holds the snapshot open, so the name cannot be taken; a full
// disk, where a smaller picture still fits the old file's room) the picture goes
// into the snapshot file itself, which is ours, in an order that keeps the old
// picture whole when it does not fit. When neither works the picture is kept in
// memory, painted from there, and written by the next try. Without `inPlace`
// it only ever goes through a fresh file, else is held.
bool ReplaceSnapshotFile(const Capture& cap, bool inPlace) {
    ReleaseSnapshotView();  // a mapped file cannot be replaced
    SnapshotFileState state = app.snapshot.file;
    // The file under a picture held already, or as this copy last wrote it.
    bool whole = app.snapshot.heldPicture.empty() ? state.known : app.snapshot.fileWhole != 0;
    app.snapshot.file.known = false;
    bool stored = false;
    wchar_t fresh[MAX_PATH];
    HANDLE file = CreateWorkFile(app.folder.snapshotPath, kNewSuffix, fresh);
    if (file != INVALID_HANDLE_VALUE) {
        // A rename keeps the file's times, so the stamp still holds.
        stored = WritePicture(file, cap, &state) && RenameWorkFile(file, fresh, app.folder.snapshotPath);
        CloseHandle(file);
        if (!stored) DeleteWorkFile(fresh);
    }
    if (!stored && inPlace) {
        BY_HANDLE_FILE_INFORMATION info;
        HANDLE own = OpenWorkFile(app.folder.snapshotPath, GENERIC_READ | GENERIC_WRITE, &info);
        if (own != INVALID_HANDLE_VALUE) {
            whole = whole && StillAsWeLeftIt(info, app.snapshot.file);
            stored = WritePictureInPlace(own, cap, &state, &whole);
            stored = CloseHandle(own) && stored;
        }
    }
    if (!stored) {
        app.snapshot.fileWhole = whole;
        CaptureBytes(cap, &app.snapshot.heldPicture);
        app.snapshot.storeFailed = 1;
        return false;
    }
    app.snapshot.heldPicture.clear();
    app.snapshot.storeFailed = 0;
    app.snapshot.storeFailureReported = 0;  // a new failure deserves a new box
    app.snapshot.loadFailureReported = 0;
    state.known = true;
    state.width = cap.info.biWidth;
    state.height = cap.info.biHeight;
    app.snapshot.file = state;
    return true;
}

// A free place for a view that starts on a 2 MiB boundary, or null for any.
// Linux keeps a file's cached pages in pieces that large, and under Wine a
// view not lined up with them pays about a hundred times as much for the
// first write to each page; on Windows the place costs nothing.
void* AlignedViewPlace(ULONGLONG size) {
    const UINT_PTR align = UINT_PTR{1} << 21;
    if (size > SIZE_MAX - align) return nullptr;
    void* place = VirtualAlloc(nullptr, static_cast<SIZE_T>(size) + align, MEM_RESERVE, PAGE_NOACCESS);
    if (!place) return nullptr;
    VirtualFree(place, 0, MEM_RELEASE);
    return reinterpret_cast<void*>((reinterpret_cast<UINT_PTR>(place) + align - 1) & ~(align - 1));
}

}  // namespace

// Gives the file just written a last-write time of our own, later than any
// before it, so that a change by anyone else shows in the time or the size.
bool StampWrittenFile(HANDLE file, ULONGLONG size, SnapshotFileState* state) {
    if (!StampFile(file, &state->lastWrite)) return false;
    state->size = size;
    return true;
}

bool StillAsWeLeftIt(const BY_HANDLE_FILE_INFORMATION& info, const SnapshotFileState& state) {
    return FileSizeOf(info) == state.size && LastWriteOf(info) == state.lastWrite;
}

bool (*snapshotTransfer)(HANDLE, ULONGLONG, BYTE*, DWORD, bool) = TransferAt;
bool (*snapshotWrite)(HANDLE, ULONGLONG, const BYTE*, DWORD) = WriteAt;

// A blank's colour is that of its first pixel; an empty picture has none.
WholeWrite WriteWholeSnapshot(RECT area, bool blank, const SnapshotReport& report) {
    WholeWrite done = {};
    Capture cap;
    if (!BeginCapture(app.drawDc, area, &cap, blank)) return done;  // nothing to write: keep the old picture
    done.captured = true;
    if (report.captured) report.captured(report.context);
    done.stored = ReplaceSnapshotFile(cap, true);
    done.width = cap.info.biWidth;
    done.height = cap.info.biHeight;
    if (cap.bits && cap.info.biSizeImage) {
        const BYTE* p = static_cast<const BYTE*>(cap.bits);
        done.colour = RGB(p[2], p[1], p[0]);
    }
    EndCapture(&cap);
    return done;
}

HANDLE OpenSnapshotAsLeft(DWORD access) {
    if (!app.snapshot.file.known || !app.snapshot.heldPicture.empty()) return INVALID_HANDLE_VALUE;
    BY_HANDLE_FILE_INFORMATION info;
    HANDLE file = OpenWorkFile(app.folder.snapshotPath, access, &info);
    if (file != INVALID_HANDLE_VALUE && !StillAsWeLeftIt(info, app.snapshot.file)) {
        CloseHandle(file);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

// A view lives for one change or one stroke at most: one kept longer would hold
// the file open, and another program could then no longer open it as it can now.
BYTE* MapSnapshot(HANDLE file, HANDLE* mapping) {
    *mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
    BYTE* view = nullptr;
    if (*mapping) {
        // The file is the one we left, so its size is known. Another thread may
        // take the place first; then any place will do.
        void* place = AlignedViewPlace(app.snapshot.file.size);
        view = static_cast<BYTE*>(MapViewOfFileEx(*mapping, FILE_MAP_WRITE, 0, 0, 0, place));
        if (!view) view = static_cast<BYTE*>(MapViewOfFile(*mapping, FILE_MAP_WRITE, 0, 0, 0));
    }
    if (!view && *mapping) {
        CloseHandle(*mapping);
        *mapping = nullptr;
    }
    return view;
}

void UnmapSnapshot(BYTE* view, HANDLE mapping) {
    if (view) UnmapViewOfFile(view);
    if (mapping) CloseHandle(mapping);
}

BYTE* KeptSnapshotView(HANDLE* file) {
    SnapshotState& s = app.snapshot;
    ULONGLONG size, lastWrite;
    if (!s.view) return nullptr;
    if (s.file.known && SizeAndLastWriteOf(s.viewFile, &size, &lastWrite) && size == s.file.size &&
        lastWrite == s.file.lastWrite) {
        *file = s.viewFile;
        return s.view;
    }
    ReleaseSnapshotView();
    return nullptr;
}

BYTE* KeepSnapshotView(HANDLE* file) {
    ReleaseSnapshotView();
    SnapshotState& s = app.snapshot;
    BY_HANDLE_FILE_INFORMATION info;
    HANDLE held = HoldWorkFile(app.folder.snapshotPath, GENERIC_READ | GENERIC_WRITE, &info);
    if (held == INVALID_HANDLE_VALUE) return nullptr;
    if (StillAsWeLeftIt(info, s.file)) s.view = MapSnapshot(held, &s.viewMapping);
    if (!s.view) {
        CloseHandle(held);
        return nullptr;
    }
    s.viewFile = *file = held;
    return s.view;
}

void ReleaseSnapshotView() {
    SnapshotState& s = app.snapshot;
    s.spansWithoutView = 0;
    if (!s.view) return;
    UnmapSnapshot(s.view, s.viewMapping);
    CloseHandle(s.viewFile);
    s.view = nullptr;
    s.viewMapping = s.viewFile = nullptr;
}

bool StampSnapshotFile(HANDLE file) {
    if (StampWrittenFile(file, app.snapshot.file.size, &app.snapshot.file)) return true;
    app.snapshot.file.known = false;
    return false;
}

bool ReplaceSnapshotBytes(const std::vector<BYTE>& bytes, bool inPlace) {
    Capture cap = {};
    if (bytes.size() < sizeof cap.file + sizeof cap.info) return false;
    memcpy(&cap.file, bytes.data(), sizeof cap.file);
    memcpy(&cap.info, bytes.data() + sizeof cap.file, sizeof cap.info);
    if (bytes.size() != sizeof cap.file + sizeof cap.info + static_cast<size_t>(cap.info.biSizeImage)) return false;
    cap.bits = const_cast<BYTE*>(bytes.data()) + sizeof cap.file + sizeof cap.info;
    return ReplaceSnapshotFile(cap, inPlace);
}

void ReportStoreFailure() {
    if (!app.snapshot.storeFailed || app.snapshot.storeFailureReported) return;
    app.snapshot.storeFailureReported = 1;
    ShowErrorBox(L"Failed to store image");
}

bool TakeSnapshotFile() {
    ReleaseSnapshotView();
    SnapshotFileState& known = app.snapshot.file;
    BY_HANDLE_FILE_INFORMATION info;
    HANDLE file = OpenWorkFile(app.folder.snapshotPath, GENERIC_READ, &info);
    BYTE header[kSnapshotHeaderBytes];
    known = SnapshotFileState{};
    if (file != INVALID_HANDLE_VALUE && ReadAt(file, 0, header, sizeof header) &&
        IsSnapshotImage(header, FileSizeOf(info))) {
        known.known = true;
        SnapshotSize(header, &known.width, &known.height);
        known.size = FileSizeOf(info);
        known.lastWrite = LastWriteOf(info);
    }
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    return known.known;
}
