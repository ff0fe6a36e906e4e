// The history's records read back from bytes another user may have changed:
// whatever they say, a decoder says no and leaves its output as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/app_state.h"
#include "storage/history/history_records.h"
#include "storage/history/stroke_log_format.h"
#include "storage/picture/snapshot_format.h"

namespace {

// The code of `n` copies of one grey pixel.
std::vector<BYTE> Same(size_t n, BYTE grey = 0x80) {
    // Builds the code in pieces of five bytes each. With `n` at 0 the loop does not run and the
    // code is empty.
    std::vector<BYTE> code;
    while (n) {
        // A piece holds at most 32768 pixels because its length, less one, has to fit in 15 bits.
        // Same(40000) therefore gives two pieces, of 32768 and 7232 pixels.
        const size_t k = n < 32768 ? n : 32768;
        // The top bit marks a run, the other seven bits and the second byte hold k - 1, and the
        // pixel's three bytes follow. Three pixels give 80 02 80 80 80, and a piece of 7232 starts
        // with 9C 3F.
        code.insert(code.end(), {static_cast<BYTE>(0x80 | ((k - 1) >> 8)), static_cast<BYTE>(k - 1), grey, grey, grey});
        n -= k;
    }
    return code;
}

// `a` is taken by value, so the caller's vector stays as it was and the same part can go into
// several records.
std::vector<BYTE> Join(std::vector<BYTE> a, const std::vector<BYTE>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void Put(std::vector<BYTE>* out, const void* data, size_t size) {
    const BYTE* p = static_cast<const BYTE*>(data);
    out->insert(out->end(), p, p + size);
}

// Lays a change record out as head, runs, code before, code after. The head gets the codes' sizes
// in bytes, not in pixels, and nothing checks that runs and codes agree, which lets the tests
// build records that contradict themselves. A run is a row, a first column and a number of pixels.
std::vector<BYTE> Change(LONG width, LONG height, const std::vector<ChangeRun>& runs, const std::vector<BYTE>& before,
                         const std::vector<BYTE>& after) {
    RecordHead head = {kChangeRecord, static_cast<DWORD>(before.size()), static_cast<DWORD>(after.size()),
                       width, height, 0, 0, static_cast<DWORD>(runs.size())};
    std::vector<BYTE> out;
    Put(&out, &head, sizeof head);
    Put(&out, runs.data(), runs.size() * sizeof(ChangeRun));
    return Join(Join(out, before), after);
}

// A Clear's record: the picture before it alone.
std::vector<BYTE> Whole(LONG width, LONG height, const std::vector<BYTE>& before) {
    // The last field is 1 although no runs follow the head, so a reader must look at the kind
    // before it takes that field for a number of runs. In the code itself each row's pixels are
    // followed by its pad bytes as they are: a row 3 pixels wide takes 9 bytes and 3 of pad.
    RecordHead head = {kWholeRecord, static_cast<DWORD>(before.size()), 0, width, height, 0, 0, 1};
    std::vector<BYTE> out;
    Put(&out, &head, sizeof head);
    return Join(out, before);
}

// The first record of `bytes` as ParseStep would lay it out, without its checks.
Record RecordAt(const std::vector<BYTE>& bytes) {
    // The record points into `bytes` and copies only the head, so the vector must outlive it and
    // must not grow meanwhile.
    Record r = {};
    memcpy(&r.head, bytes.data(), sizeof r.head);
    r.runs = bytes.data() + sizeof r.head;
    // Only a change record has runs between its head and its code; for a whole record the code
    // starts right after the head.
    r.before = r.runs + (r.head.kind == kChangeRecord ? r.head.count * sizeof(ChangeRun) : 0);
    r.after = r.before + r.head.beforeSize;
    return r;
}

std::vector<BYTE> Picture(LONG width, LONG height, BYTE fill) {
    BITMAPFILEHEADER file;
    BITMAPINFOHEADER info;
    FillSnapshotHeaders(width, height, &file, &info);
    // `fill` goes into pixels and pad bytes alike, and the headers are then copied over the front.
    std::vector<BYTE> bytes(kSnapshotHeaderBytes + info.biSizeImage, fill);
    memcpy(bytes.data(), &file, sizeof file);
    memcpy(bytes.data() + sizeof file, &info, sizeof info);
    return bytes;
}

// A picture of runs of random lengths, each of noise or of one pixel, its pad
// bytes random too: the code keeps them as they are.
std::vector<BYTE> RandomPicture(std::mt19937* random, LONG width, LONG height) {
    // With a height of 0 there are no bytes after the headers, so the loop below does not run and
    // the headers alone come back.
    std::vector<BYTE> picture = Picture(width, height, 0);
    std::uniform_int_distribution<int> byte(0, 255), length(1, 300);
    for (size_t at = kSnapshotHeaderBytes; at < picture.size();) {
        // Lengths are drawn in pixels and cut off at the end of the picture, not at the end of a
        // row, so a run can go on through pad bytes into the next row.
        const size_t n = std::min(picture.size() - at, 3 * static_cast<size_t>(length(*random)));
        // 64 of the 256 values give noise, so about one stretch in four.
        const bool noise = byte(*random) < 64;
        const BYTE pixel[3] = {static_cast<BYTE>(byte(*random)), static_cast<BYTE>(byte(*random)),
                               static_cast<BYTE>(byte(*random))};
        // The colour's bytes are counted from the start of the stretch. After a row with pad they
        // can be shifted, but neighbouring pixels within one row still match.
        for (size_t i = 0; i < n; ++i) picture[at + i] = noise ? static_cast<BYTE>(byte(*random)) : pixel[i % 3];
        at += n;
    }
    return picture;
}

std::vector<Record> Parsed(bool whole, const std::vector<BYTE>& bytes) {
    HistoryStep step = {};
    step.whole = whole;
    std::vector<Record> records;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. The caller must keep `bytes` unchanged while it uses the records.
    EXPECT_TRUE(ParseStep(step, bytes.data(), bytes.size(), &records));
    return records;
}

}  // namespace

// Each case goes to ParseStep and also straight to the decoders through RecordAt, so a decoder has
// to refuse a bad record even when no parser has stopped it first.
TEST(Records, BytesThisCopyWouldNotHaveWrittenAreRefusedAndChangeNothing) {
    const LONG wide = 0xFFFF;
    // 65538 runs of 65535 pixels: 4,295,032,830 pixels, 65534 once cut to 32 bits.
    const std::vector<ChangeRun> wrapping(65538, ChangeRun{0, 0, 0xFFFF});
    // `parses` is about the head and the runs, `decodes` about the code too, so a code of the
    // wrong length parses and then fails to decode. The wrapping case has codes of 65534 pixels,
    // just what its sum comes to in 32 bits, so a sum kept in 32 bits would look right.
    const struct {
        const char* name;
        std::vector<BYTE> bytes;
        bool parses, decodes;
    } cases[] = {
        {"a change as written", Change(4, 2, {{0, 1, 2}, {1, 0, 1}}, Same(3), Same(3, 0)), true, true},
        {"a Clear as written", Whole(3, 2, Join(Join(Same(3), {0, 0, 0}), Join(Same(3), {1, 2, 3}))), true, true},
        {"runs whose pixels add up past 32 bits", Change(wide, 1, wrapping, Same(65534), Same(65534)), false, false},
        {"the same run twice", Change(4, 2, {{0, 0, 2}, {0, 0, 2}}, Same(4), Same(4)), false, false},
        {"runs out of order", Change(4, 2, {{1, 0, 1}, {0, 0, 1}}, Same(2), Same(2)), false, false},
        {"runs that overlap", Change(4, 1, {{0, 0, 3}, {0, 2, 2}}, Same(5), Same(5)), false, false},
        {"a change on a picture too large to be one", Change(wide, wide, {{0, 0, 1}}, Same(1), Same(1)), false, false},
        {"a change whose code makes too few pixels", Change(4, 2, {{0, 0, 3}}, Same(2), Same(2)), true, false},
        {"a change whose code makes too many", Change(4, 2, {{0, 0, 3}}, Same(4), Same(4)), true, false},
        {"a picture of 4 GB from a 5-byte code", Whole(wide, 21845, Same(1)), true, false},
        // The 33 bytes fuzzing found: 488 MB asked for before the code was looked at.
        {"a Clear of 12705 by 12800 with no code at all", Whole(12705, 12800, {}), true, false},
        {"a picture whose code stops a row short", Whole(3, 2, Join(Same(3), {0, 0, 0})), true, false},
        {"a picture whose run goes past its row", Whole(3, 2, Join(Join(Same(4), {0, 0, 0}), Same(2))), true, false},
        {"a picture whose stretch goes past the code", Whole(3, 1, {2, 1, 2, 3}), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Record r = RecordAt(c.bytes);
        HistoryStep step = {};
        // The step is made to agree with the record's own kind and size, so that the answer
        // depends on the record's bytes.
        step.whole = step.clear = r.head.kind == kWholeRecord;
        step.clearWidth = r.head.width;
        step.clearHeight = r.head.height;
        std::vector<Record> parsed;
        EXPECT_EQ(c.parses, ParseStep(step, c.bytes.data(), c.bytes.size(), &parsed));
        // Seven bytes are neither an empty output nor a picture, so clearing, resizing or partly
        // filling the output shows up.
        const std::vector<BYTE> untouched(7, 0x5A);
        std::vector<BYTE> out = untouched;
        if (r.head.kind == kWholeRecord) {
            EXPECT_EQ(c.decodes, DecodeWholePicture(r, false, &out));
            EXPECT_TRUE(c.decodes || untouched == out) << "left as it was";
            // The rest of the loop decodes changes, which a whole record does not hold.
            continue;
        }
        // Both sides, and put into a picture of the record's size where one can be had.
        const bool small = PictureFits(r.head.width, r.head.height) && r.head.height <= 2;
        for (bool after : {false, true}) {
            SCOPED_TRACE(after ? "after" : "before");
            out = untouched;
            EXPECT_EQ(c.decodes, DecodeChange(r, after, &out));
            EXPECT_TRUE(c.decodes || untouched == out) << "left as it was";
            // A picture of 65535 by 65535 would take about 12.9 GB, so that record is tried with
            // DecodeChange alone.
            if (!small) continue;
            const std::vector<BYTE> was = Picture(r.head.width, r.head.height, 0x5A);
            std::vector<BYTE> picture = was;
            // Only the answer is checked for a record that decodes; the round trip test below
            // compares the pixels.
            EXPECT_EQ(c.decodes, ApplyChanges({r}, after, &picture));
            EXPECT_TRUE(c.decodes || was == picture) << "left as it was";
        }
    }
}

// The second record's run has 2 pixels, but its code makes 1 before and 3 after, so it fails in
// both directions. The good record's greys, 0x80 and 0, both differ from the picture's 0x5A, so
// even one pixel written before the failure would be seen.
TEST(Records, AStepWithOneRecordThatDoesNotDecodeChangesNoPixel) {
    // The good record comes first when redone and last when undone.
    const std::vector<BYTE> bytes =
        Join(Change(4, 2, {{0, 0, 2}}, Same(2), Same(2, 0)), Change(4, 2, {{1, 0, 2}}, Same(1), Same(3)));
    std::vector<Record> records;
    ASSERT_TRUE(ParseStep(HistoryStep{}, bytes.data(), bytes.size(), &records));
    ASSERT_EQ(2u, records.size());
    const std::vector<BYTE> was = Picture(4, 2, 0x5A);
    for (bool after : {false, true}) {
        std::vector<BYTE> picture = was;
        EXPECT_FALSE(ApplyChanges(records, after, &picture)) << after;
        EXPECT_TRUE(was == picture) << after;
    }
}

TEST(Records, PicturesAndStepsComeBackAsTheyWere) {
    // The seed is fixed, so a failing round comes up again under the same number when the test is
    // rerun with the same library.
    std::mt19937 random(20270102);
    std::uniform_int_distribution<LONG> side(1, 90);
    for (int n = 0; n < 300; ++n) {
        SCOPED_TRACE(n);
        // A whole record: two pictures of different sizes, one of 40000 by 1 for the longest runs.
        const LONG width = n == 0 ? 40000 : side(random), height = n == 0 ? 1 : side(random) - 1;
        // The height can be 0, so pictures with no pixels go through the coder as well.
        const std::vector<BYTE> before = RandomPicture(&random, width, height);
        const std::vector<BYTE> after = RandomPicture(&random, side(random), side(random));
        CodedPicture codedBefore, codedAfter;
        ASSERT_TRUE(EncodePicture(before.data(), before.size(), &codedBefore));
        ASSERT_TRUE(EncodePicture(after.data(), after.size(), &codedAfter));
        std::vector<BYTE> bytes, decoded;
        // The record is first written with the picture before alone and then given the picture
        // after, so these two calls must stay in this order.
        PutWholeRecord(&bytes, codedBefore);
        AddWholeAfter(&bytes, 0, codedAfter);
        std::vector<Record> records = Parsed(true, bytes);
        ASSERT_EQ(1u, records.size());
        ASSERT_TRUE(DecodeWholePicture(records[0], false, &decoded));
        EXPECT_TRUE(before == decoded) << "the picture before, " << width << " by " << height;
        // `decoded` still holds the picture before, usually of another size, and has to be
        // replaced completely.
        ASSERT_TRUE(DecodeWholePicture(records[0], true, &decoded));
        EXPECT_TRUE(after == decoded) << "the picture after";

        // A step of a few change records, each a box of the picture changed in part.
        std::vector<BYTE> now = before;
        const DWORD row = SnapshotRowBytes(width);
        // The whole record's bytes are dropped here, so `records` must not be read again until it
        // is parsed anew below.
        bytes.clear();
        // The test on `height` also protects the draws below: with no rows, the range for `first`
        // would run from 0 to -1, which the distribution does not allow.
        for (int k = std::uniform_int_distribution<int>(1, 5)(random); k > 0 && height > 0; --k) {
            // Each record starts from what the one before it left. Boxes may overlap, so undoing
            // gives the right pixels only if it goes from the last record to the first.
            const std::vector<BYTE> was = now;
            const LONG left = std::uniform_int_distribution<LONG>(0, width - 1)(random);
            const LONG first = std::uniform_int_distribution<LONG>(0, height - 1)(random);
            const LONG cols = std::uniform_int_distribution<LONG>(1, width - left)(random);
            const LONG rows = std::uniform_int_distribution<LONG>(1, height - first)(random);
            const std::vector<BYTE> paint = RandomPicture(&random, width, height);
            for (LONG y = first; y < first + rows; ++y)
                for (LONG x = left; x < left + cols; ++x) {
                    // `y` counts rows in the order they have in the file. In a picture 5 wide a
                    // row takes 16 bytes, so row 2, column 3 is 2 * 16 + 9 = 41 bytes past the
                    // headers.
                    const size_t at = kSnapshotHeaderBytes + static_cast<size_t>(y) * row + 3 * static_cast<size_t>(x);
                    // The low bit of the paint's first byte decides, so noise changes scattered
                    // pixels while a one-colour stretch within a row changes as a whole or not at
                    // all. Three bytes are copied, so pad bytes stay the same.
                    if (paint[at] & 1) memcpy(&now[at], &paint[at], 3);
                }
            // Both pointers go to the box's first pixel inside a full picture, which is why the
            // full row size is passed as the step from one row to the next.
            const size_t box = kSnapshotHeaderBytes + static_cast<size_t>(first) * row + 3 * static_cast<size_t>(left);
            ASSERT_TRUE(PutChangeRecord(&bytes, width, height, left, first, cols, rows, was.data() + box, row,
                                        now.data() + box, row));
        }
        // A picture with no rows got no change records, so there is no step to parse.
        if (bytes.empty()) continue;
        records = Parsed(false, bytes);
        std::vector<BYTE> picture = before;
        ASSERT_TRUE(ApplyChanges(records, true, &picture));
        EXPECT_TRUE(now == picture) << "redone";
        // Undoing starts from the redone picture, so the two passes together must give back the
        // first one byte for byte.
        ASSERT_TRUE(ApplyChanges(records, false, &picture));
        EXPECT_TRUE(before == picture) << "undone";
    }
}

TEST(Records, AStrokeLogGivesWhatWentInWholeForItsOwnPictureOnly) {
    const ULONGLONG stamp = 0x01DB5C3A12345678;
    // One head that fits, one with a stamp that differs by 1, and one with the right stamp but its
    // mark set to zero.
    const LogHead head = {kLogMagic, 0, stamp}, other = {kLogMagic, 0, stamp + 1}, cleared = {0, 0, stamp};
    std::vector<BYTE> log, otherLog, clearedLog;
    Put(&log, &head, sizeof head);
    Put(&otherLog, &other, sizeof other);
    Put(&clearedLog, &cleared, sizeof cleared);
    const std::vector<BYTE> first = Change(4, 2, {{0, 1, 2}}, Same(2), Same(2, 0)),
                            second = Change(4, 2, {{1, 0, 3}}, Same(3), Same(3, 0)),
                            whole = Whole(3, 1, Join(Same(3), {0, 0, 0}));
    std::vector<BYTE> noKind = first;
    // The kind is the head's first field and is stored low byte first, so this changes the kind
    // and leaves the sizes as they were.
    noKind[0] = 9;
    // A record cut short is dropped and those before it are kept, while a whole record takes the
    // place of all the changes before it. A log with no complete record of a known kind right
    // after its head is not taken at all.
    const struct {
        const char* name;
        std::vector<BYTE> bytes;
        bool taken;
        std::vector<BYTE> records;
        bool whole;
    } cases[] = {
        {"two changes", Join(Join(log, first), second), true, Join(first, second), false},
        {"cut in its last record", Join(Join(log, first), {second.begin(), second.end() - 3}), true, first, false},
        {"a stroke made whole", Join(Join(log, first), whole), true, whole, true},
        {"a Clear's picture before", Join(log, whole), true, whole, true},
        {"the head alone", log, false, {}, false},
        {"a head cut short", {log.begin(), log.end() - 1}, false, {}, false},
        {"another picture's", Join(otherLog, first), false, {}, false},
        {"unsigned when it no longer told the stroke", Join(clearedLog, first), false, {}, false},
        {"a record of no kind first", Join(Join(log, noKind), first), false, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<BYTE> records;
        // Starts as the opposite of the expected answer, so a parser that leaves it unset fails
        // the check.
        bool isWhole = !c.whole;
        ASSERT_EQ(c.taken, ParseStrokeLog(c.bytes.data(), c.bytes.size(), stamp, &records, &isWhole));
        // For a refused log only the answer is checked, not what the outputs hold.
        if (!c.taken) continue;
        EXPECT_TRUE(c.records == records);
        EXPECT_EQ(c.whole, isWhole);
    }
}
