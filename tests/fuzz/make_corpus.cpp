// Writes the fuzz targets' seeds with the program's own encoders: the headers
// of snapshots of the sizes the program makes, steps of every kind (a long
// freehand stroke and one of rays, a stroke made whole, a Clear), the stroke
// logs a death at each moment of a step leaves, and the names the program
// gives its files, alone and in a copy's record with its drawing's. The
// pictures are drawn here as the canvas draws them.
//   make_corpus DIR      (DIR is tests/fuzz/corpus; each target's seeds go into DIR/<target>/)
#include <windows.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <vector>

#include "storage/drawing_record.h"
#include "storage/files/record.h"
#include "storage/files/record_format.h"
#include "storage/history/history_records.h"
#include "storage/history/stroke_log_format.h"
#include "storage/picture/snapshot_format.h"

namespace {

const char* outDir;
const ULONGLONG kStamp = 0x01DB5C3A12345678;  // any picture's stamp

void Write(const char* target, const char* name, const std::vector<BYTE>& bytes) {
    char path[512];
    snprintf(path, sizeof path, "%s/%s", outDir, target);
    mkdir(path, 0777);
    snprintf(path, sizeof path, "%s/%s/%s", outDir, target, name);
    FILE* f = fopen(path, "wb");
    if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0) {
        fprintf(stderr, "cannot write %s\n", path);
        exit(1);
    }
}

std::vector<BYTE> Join(std::vector<BYTE> a, const std::vector<BYTE>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<BYTE> Bytes(const void* data, size_t size) {
    const BYTE* p = static_cast<const BYTE*>(data);
    return std::vector<BYTE>(p, p + size);
}

struct Picture {
    LONG width, height;
    std::vector<BYTE> file;
    BYTE* Pixel(LONG x, LONG y) {
        return file.data() + kSnapshotHeaderBytes + static_cast<size_t>(height - 1 - y) * SnapshotRowBytes(width) +
               3 * static_cast<size_t>(x);
    }
};

Picture Blank(LONG width, LONG height, BYTE grey = 0xFF) {
    BITMAPFILEHEADER file;
    BITMAPINFOHEADER info;
    FillSnapshotHeaders(width, height, &file, &info);
    Picture p = {width, height, Join(Bytes(&file, sizeof file), Bytes(&info, sizeof info))};
    p.file.resize(kSnapshotHeaderBytes + info.biSizeImage, grey);
    return p;
}

void Line(Picture* p, LONG x0, LONG y0, LONG x1, LONG y1) {
    const LONG dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0), sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    for (LONG err = dx + dy;;) {
        if (x0 >= 0 && y0 >= 0 && x0 < p->width && y0 < p->height) {
            BYTE* px = p->Pixel(x0, y0);
            px[0] = px[1] = px[2] = 0;
        }
        if (x0 == x1 && y0 == y1) return;
        const LONG e2 = 2 * err;
        if (e2 >= dy) err += dy, x0 += sx;
        if (e2 <= dx) err += dx, y0 += sy;
    }
}

struct Point {
    LONG x, y;
};

// A stroke's change records, one a segment, each of the box round its line,
// as the canvas patches the snapshot; `rays` draws each from the first point.
std::vector<BYTE> Stroke(Picture* p, const std::vector<Point>& points, bool rays) {
    std::vector<BYTE> records;
    const DWORD row = SnapshotRowBytes(p->width);
    for (size_t i = 1; i < points.size(); ++i) {
        const Point a = rays ? points[0] : points[i - 1], b = points[i];
        const Picture before = *p;
        Line(p, a.x, a.y, b.x, b.y);
        const LONG left = std::max<LONG>(0, std::min(a.x, b.x) - 1);
        const LONG right = std::min<LONG>(p->width, std::max(a.x, b.x) + 2);
        const LONG top = std::max<LONG>(0, std::min(a.y, b.y) - 1);
        const LONG bottom = std::min<LONG>(p->height, std::max(a.y, b.y) + 2);
        const size_t at = kSnapshotHeaderBytes + static_cast<size_t>(p->height - bottom) * row + 3 * static_cast<size_t>(left);
        if (!PutChangeRecord(&records, p->width, p->height, left, p->height - bottom, right - left, bottom - top,
                             before.file.data() + at, row, p->file.data() + at, row))
            exit(1);
    }
    return records;
}

CodedPicture Coded(const Picture& p) {
    CodedPicture coded;
    if (!EncodePicture(p.file.data(), p.file.size(), &coded)) exit(1);
    return coded;
}

std::vector<Point> ZigzagPoints(LONG width, LONG height, int corners) {
    std::vector<Point> points;
    for (int i = 0; i <= corners; ++i) points.push_back({5 + (i * 13) % (width - 10), 4 + (i * 29) % (height - 8)});
    return points;
}

void Name(std::vector<BYTE>* out, const wchar_t* text) {
    while (*text) {
        const WORD unit = static_cast<WORD>(*text++);
        out->push_back(static_cast<BYTE>(unit));
        out->push_back(static_cast<BYTE>(unit >> 8));
    }
}

void Snapshots() {
    const Point sizes[] = {{632, 594}, {333, 211}, {1920, 1042}, {3840, 2160}, {1, 1}, {0, 0}};
    for (const Point& s : sizes) {
        BITMAPFILEHEADER file;
        BITMAPINFOHEADER info;
        FillSnapshotHeaders(s.x, s.y, &file, &info);
        const ULONGLONG length = file.bfSize;
        char name[32];
        snprintf(name, sizeof name, "%dx%d", static_cast<int>(s.x), static_cast<int>(s.y));
        Write("snapshot_header", name,
              Join(Join(Bytes(&length, sizeof length), Bytes(&file, sizeof file)), Bytes(&info, sizeof info)));
    }
}

void Steps() {
    // A drawing to draw on: a few strokes already there.
    Picture p = Blank(161, 97);  // an odd width: rows end in pad bytes
    Stroke(&p, {{20, 20}, {150, 30}, {80, 90}}, false);
    const Picture drawn = p;
    const std::vector<BYTE> shortStroke = Stroke(&p, {{40, 60}, {60, 64}}, false);
    const std::vector<BYTE> longStroke = Stroke(&p, ZigzagPoints(161, 97, 30), false);
    const std::vector<BYTE> rays = Stroke(&p, {{80, 48}, {10, 10}, {150, 12}, {155, 90}, {8, 92}, {83, 3}}, true);
    const BYTE stroke = 0, madeWhole = 1, clear = 3;
    Write("history_step", "stroke-short", Join({stroke}, shortStroke));
    Write("history_step", "stroke-long", Join({stroke}, longStroke));
    Write("history_step", "rays", Join({stroke}, rays));
    std::vector<BYTE> whole;
    PutWholeRecord(&whole, Coded(drawn));
    AddWholeAfter(&whole, 0, Coded(p));
    Write("history_step", "stroke-made-whole", Join({madeWhole}, whole));
    std::vector<BYTE> cleared;
    PutWholeRecord(&cleared, Coded(p));
    Write("history_step", "clear", Join({clear}, cleared));
    // Pixels in stretches: a picture of noise, made whole, and one resized.
    Picture noise = Blank(37, 13);
    srand(1);
    for (size_t i = kSnapshotHeaderBytes; i < noise.file.size(); ++i) noise.file[i] = static_cast<BYTE>(rand());
    Picture wider = Blank(41, 9);
    Stroke(&wider, {{0, 0}, {40, 8}}, false);
    whole.clear();
    PutWholeRecord(&whole, Coded(noise));
    AddWholeAfter(&whole, 0, Coded(wider));
    Write("history_step", "resized-noise", Join({madeWhole}, whole));

    // The logs a death leaves: mid-stroke, mid-record, a stroke made whole, a Clear.
    LogHead head = {kLogMagic, 0, kStamp};
    const std::vector<BYTE> log = Bytes(&head, sizeof head);
    Write("stroke_log", "mid-stroke", Join(log, longStroke));
    Write("stroke_log", "mid-record", Join(log, std::vector<BYTE>(longStroke.begin(), longStroke.end() - 7)));
    whole.clear();
    PutWholeRecord(&whole, Coded(drawn));
    Write("stroke_log", "made-whole", Join(Join(log, shortStroke), whole));
    Write("stroke_log", "clear", Join(log, cleared));

    // Pictures for the code: lines, noise, one colour, a row with pad bytes.
    Picture small = Blank(45, 24);
    Stroke(&small, ZigzagPoints(45, 24, 8), false);
    const Picture* pictures[] = {&small, &noise, &wider};
    const char* names[] = {"lines", "noise", "line"};
    for (int i = 0; i < 3; ++i) {
        const WORD width = static_cast<WORD>(pictures[i]->width);
        Write("picture_code", names[i],
              Join(Bytes(&width, sizeof width),
                   std::vector<BYTE>(pictures[i]->file.begin() + kSnapshotHeaderBytes, pictures[i]->file.end())));
    }
    const Picture grey = Blank(5, 3, 0x80);
    const WORD five = 5;
    Write("picture_code", "one-colour",
          Join(Bytes(&five, sizeof five), std::vector<BYTE>(grey.file.begin() + kSnapshotHeaderBytes, grey.file.end())));
}

void Names() {
    const wchar_t temp[] = L"C:\\users\\nubrel\\AppData\\Local\\Temp\\";
    const struct {
        const char* name;
        bool folder;
        const wchar_t* dir;
        const wchar_t* leaf;
    } names[] = {
        {"snapshot", false, L"C:\\NUBTEMP\\", L"temp.bmp"},
        {"second-copy", false, L"C:\\NUBTEMP\\", L"temp-4242.bmp"},
        {"second-copy-again", false, L"C:\\NUBTEMP\\", L"temp-4242-3.bmp"},
        {"fresh-file", false, L"C:\\NUBTEMP\\", L"temp.bmp.7.new"},
        {"history", false, L"C:\\NUBTEMP\\", L"temp-4242.bmp.2.history"},
        {"stroke-log", false, L"C:\\NUBTEMP\\", L"temp.bmp.1.stroke"},
        {"in-private-folder", false, temp, L"Nubrel-4242.1\\temp.bmp.3.history"},
        {"private-folder", true, temp, L"Nubrel-4242.1"},
        {"not-own", false, L"C:\\NUBTEMP\\..\\", L"temp.bmp"},
    };
    for (const auto& n : names) {
        std::vector<BYTE> bytes = {static_cast<BYTE>(n.folder)};
        Name(&bytes, n.dir);
        Name(&bytes, n.leaf);
        Write("own_names", n.name, bytes);
    }
}


// A copy's list of files, as its record holds it: the snapshot, a history
// file, the stroke log, a private folder, and a name of no copy's making.
std::vector<BYTE> ListedFiles() {
    const wchar_t temp[] = L"C:\\users\\nubrel\\AppData\\Local\\Temp\\Nubrel-4242.1";
    const struct {
        const wchar_t* path;
        DWORD folder;
    } made[] = {
        {L"C:\\NUBTEMP\\temp.bmp", 0},
        {L"C:\\NUBTEMP\\temp.bmp.2.history", 0},
        {L"C:\\NUBTEMP\\temp.bmp.1.stroke", 0},
        {temp, 1},
        {L"C:\\NUBTEMP\\..\\temp.bmp", 0},
    };
    std::vector<BYTE> bytes;
    DWORD index = 7;
    for (const auto& m : made) {
        WorkFile f = {};
        wcscpy_s(f.path, MAX_PATH, m.path);
        f.id = {0x1234, 0, index++};
        f.folder = m.folder;
        bytes = Join(bytes, Bytes(&f, sizeof f));
    }
    return bytes;
}

// The drawing's records SaveDrawingRecord writes: with a stroke under way, settled,
// before an undo, and with no steps; then each in a copy's whole record.
void Records() {
    app.folder.copyMutex = reinterpret_cast<HANDLE>(1);  // on record: see SaveWorkFileRecord
    app.canvasDirty = true;
    wcscpy_s(app.folder.snapshotPath, MAX_PATH, L"C:\\NUBTEMP\\temp.bmp");
    app.snapshot.file = {true, 200, 150, kSnapshotHeaderBytes + 150 * SnapshotRowBytes(200), kStamp};
    HistoryState& h = app.history;
    const wchar_t* historyFiles[] = {L"C:\\NUBTEMP\\temp.bmp.1.history", L"C:\\NUBTEMP\\temp.bmp.2.history"};
    for (unsigned serial = 1; serial <= 2; ++serial) {
        HistoryFile f = {};
        wcscpy_s(f.path, MAX_PATH, historyFiles[serial - 1]);
        f.serial = serial;
        f.size = 4096;
        f.lastWrite = kStamp - serial;
        h.files.push_back(f);
    }
    // A stroke, a Clear of the whole canvas, and a stroke made whole, in that order.
    h.steps = {{1, 0, 700, false, false, 0, 0, 0, {}},
               {1, 700, 900, false, true, 200, 150, 0xFFFFFF, {}},
               {2, 0, 2000, true, false, 0, 0, 0, {}}};
    h.done = 2;
    h.nextSerial = 3;
    h.stamp = kStamp;
    const std::vector<BYTE> files = ListedFiles();
    auto both = [&](const char* name) {
        Write("drawing_record", name, fuzzDrawingRecord);
        const RecordFileHead head = {kRecordMagic, static_cast<DWORD>(files.size()),
                                 static_cast<DWORD>(fuzzDrawingRecord.size())};
        Write("record_file", name, Join(Join(Bytes(&head, sizeof head), files), fuzzDrawingRecord));
    };
    app.strokeActive = true;
    SaveDrawingRecord(kStepOpen);
    both("stroke-open");
    app.strokeActive = false;
    SaveDrawingRecord(kSettled);
    both("settled");
    SaveStepRecord(kUndoing);
    both("undoing");
    h = HistoryState{};
    SaveDrawingRecord(kSettled);
    both("no-steps");
    const RecordFileHead head = {kRecordMagic, static_cast<DWORD>(files.size()), 0};
    Write("record_file", "files-only", Join(Bytes(&head, sizeof head), files));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    outDir = argv[1];
    mkdir(outDir, 0777);
    Snapshots();
    Steps();
    Names();
    Records();
    return 0;
}
