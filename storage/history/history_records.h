// How a step's records lie in a history file and the code their pixels are
// kept in. Every write and read of that format is here, so whatever reads the
// history files reads them through these.
#pragma once
#include <windows.h>

#include <vector>

#include "core/app_state.h"

// A step is its records, one after another, in the order they were written.
// A change record holds the runs of pixels one snapshot write changed, with
// their pixels before and after. A whole record holds the picture before the
// step and the one after it; a Clear's after is left out, as it is blank.
enum : DWORD { kChangeRecord = 3, kWholeRecord = 4 };

struct RecordHead {
    DWORD kind;
    DWORD beforeSize, afterSize;   // bytes of the coded pixels before and after
    LONG width, height;            // the picture a change applies to; a whole record's before
    LONG afterWidth, afterHeight;  // a whole record's after
    DWORD count;                   // a change record's runs; a whole record's pictures, 1 or 2
};

// `count` changed pixels from column `x` of file row `row` (rows bottom-up, as in the file).
struct ChangeRun {
    WORD row, x, count;
};

// One record as it lies in memory: its runs, then its coded pixels.
struct Record {
    RecordHead head;
    const BYTE* runs;  // `count` ChangeRuns, not aligned
    const BYTE* before;
    const BYTE* after;
};

// A picture's pixel rows in the code: each row is runs of equal pixels and
// stretches of others, then its pad bytes as they are.
struct CodedPicture {
    LONG width, height;
    std::vector<BYTE> code;
};

// Whether a picture of that size can be a snapshot file at all, as one read
// from disk must be: sizes a history file or a record gives are held to it.
bool PictureFits(LONG width, LONG height);

// The pixel rows of a whole snapshot file in the code; false when it is not
// exactly a file of the program's own format.
bool EncodePicture(const BYTE* file, size_t size, CodedPicture* coded);

// Appends a change record for the pixels of `rows` rows of `cols` pixels that
// differ between `before` and `after`, the first at file row `firstRow` and
// column `left` of a `width` by `height` picture. Nothing when none differ.
bool PutChangeRecord(std::vector<BYTE>* out, LONG width, LONG height, LONG left, LONG firstRow,
                     LONG cols, LONG rows, const BYTE* before, size_t beforeStride, const BYTE* after,
                     size_t afterStride);
// Appends a whole record of `before` alone; AddWholeAfter gives it its after.
void PutWholeRecord(std::vector<BYTE>* out, const CodedPicture& before);
// The whole record that starts at `at` in `out`, and ends it, gets `after`.
void AddWholeAfter(std::vector<BYTE>* out, size_t at, const CodedPicture& after);

// The bytes of the record that starts `bytes`, its head in `head`; 0 when
// fewer than that are there.
size_t RecordLength(const BYTE* bytes, size_t size, RecordHead* head);
// Splits a step's bytes into its records, refusing anything this copy would
// not have written: a step is one whole record or any number of change records.
bool ParseStep(const HistoryStep& step, const BYTE* bytes, size_t size, std::vector<Record>* records);

// A whole record's picture before or after, as the whole snapshot file; false
// when it has none or its code does not make exactly that picture.
bool DecodeWholePicture(const Record& r, bool after, std::vector<BYTE>* file);
// One side of a change record: the pixels of its runs, one after another;
// false when its code does not make exactly that many.
bool DecodeChange(const Record& r, bool after, std::vector<BYTE>* pixels);
// Puts those pixels into rows laid out as the file's, where `base` holds file row `firstRow`.
void PutRuns(const Record& r, const BYTE* pixels, BYTE* base, LONG firstRow, DWORD fileRow);
// A step's change records put into a whole snapshot file of their size: their
// afters in order, or their befores newest first.
bool ApplyChanges(const std::vector<Record>& records, bool after, std::vector<BYTE>* file);
