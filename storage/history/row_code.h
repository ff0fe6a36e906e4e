// The run-length code of pixel rows the history records keep their pictures
// and pixels in: runs of equal pixels and stretches of others, a row at a time.
#pragma once
#include <windows.h>

#include <vector>

// Eight bytes from anywhere, for comparing pixels eight bytes at a time.
ULONGLONG Load8(const BYTE* p);
// Appends the code of `rows` rows of `pixels` pixels, `stride` bytes apart.
void EncodeRows(const BYTE* rows, size_t pixels, size_t count, size_t stride, std::vector<BYTE>* out);
// The reverse; false unless `code` makes exactly those rows. Without `out` it
// only checks, so that a size read from a file is given memory only once its
// code is known to fill it.
bool DecodeRows(const BYTE* code, size_t size, size_t pixels, size_t count, size_t stride, BYTE* out);
