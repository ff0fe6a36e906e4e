// How the log of the step going in lies on disk: a head naming the picture the
// step began on, then its records as they went into the history's buffer.
#pragma once
#include <windows.h>

#include <vector>

const DWORD kLogMagic = 0x4C53424E;  // "NBSL"

struct LogHead {
    DWORD magic, unused;
    ULONGLONG stamp;  // the picture the stroke began on
};

// The half stroke a log's bytes hold, when its head names the picture stamped
// `stamp`: its change records, as far as they went in whole, or the whole
// record of the picture before it (then `whole`). False when it holds none.
bool ParseStrokeLog(const BYTE* bytes, size_t size, ULONGLONG stamp, std::vector<BYTE>* records, bool* whole);
