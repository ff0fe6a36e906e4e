#include "storage/history/row_code.h"

#include <algorithm>
#include <cstring>

namespace {

// The code of one row: a byte below 0x80 starts a stretch of (byte + 1) pixels
// given as they are; one from 0x80 up, with the byte after it, a run of
// ((byte & 0x7F) << 8 | next) + 1 copies of the pixel that follows. A black
// line on white is a few runs a row, so a whole canvas codes to some kilobytes.
const size_t kMaxStretch = 128, kMaxRun = 32768, kShortestRun = 3;

// How many pixels from `p` on, of `pixels`, equal the first. Equal pixels
// repeat every three bytes, so the run ends at the first byte unlike the one
// three after it: eight bytes are compared at a time.
size_t RunAt(const BYTE* p, size_t pixels) {
    const BYTE* last = p + 3 * (pixels - 1);
    const BYTE* q = p;
    while (q + 8 <= last && Load8(q) == Load8(q + 3)) q += 8;
    while (q < last && *q == q[3]) ++q;
    return static_cast<size_t>(q - p) / 3 + 1;
}

BYTE* PutStretch(const BYTE* from, size_t pixels, BYTE* out) {
    while (pixels) {
        size_t n = std::min(pixels, kMaxStretch);
        *out++ = static_cast<BYTE>(n - 1);
        memcpy(out, from, 3 * n);
        out += 3 * n;
        from += 3 * n;
        pixels -= n;
    }
    return out;
}

BYTE* EncodeRow(const BYTE* p, size_t pixels, BYTE* out) {
    const BYTE* stretch = p;
    while (pixels) {
        size_t run = RunAt(p, pixels);
        if (run >= kShortestRun) {
            out = PutStretch(stretch, static_cast<size_t>(p - stretch) / 3, out);
            for (size_t left = run; left;) {
                size_t n = std::min(left, kMaxRun);
                *out++ = static_cast<BYTE>(0x80 | ((n - 1) >> 8));
                *out++ = static_cast<BYTE>(n - 1);
                memcpy(out, p, 3);
                out += 3;
                left -= n;
            }
            stretch = p + 3 * run;
        }
        p += 3 * run;
        pixels -= run;
    }
    return PutStretch(stretch, static_cast<size_t>(p - stretch) / 3, out);
}

void FillPixel(BYTE* o, const BYTE* pixel, size_t count) {
    memcpy(o, pixel, 3);
    size_t done = 3, total = 3 * count;
    while (done < total) {
        size_t n = std::min(done, total - done);
        memcpy(o + done, o, n);
        done += n;
    }
}

}  // namespace

ULONGLONG Load8(const BYTE* p) {
    ULONGLONG v;
    memcpy(&v, p, sizeof v);
    return v;
}

void EncodeRows(const BYTE* rows, size_t pixels, size_t count, size_t stride, std::vector<BYTE>* out) {
    const size_t pad = stride - 3 * pixels;
    const size_t start = out->size();
    // At worst every pixel in stretches: one byte more every 128 pixels.
    out->resize(start + count * (3 * pixels + pixels / kMaxStretch + 1 + pad));
    BYTE* o = out->data() + start;
    for (size_t y = 0; y < count; ++y, rows += stride) {
        if (pixels) o = EncodeRow(rows, pixels, o);
        memcpy(o, rows + 3 * pixels, pad);
        o += pad;
    }
    out->resize(static_cast<size_t>(o - out->data()));
}

bool DecodeRows(const BYTE* code, size_t size, size_t pixels, size_t count, size_t stride, BYTE* out) {
    const size_t pad = stride - 3 * pixels;
    size_t c = 0;
    for (size_t y = 0; y < count; ++y) {
        size_t o = y * stride;
        for (size_t left = pixels; left;) {
            if (c == size) return false;
            const BYTE t = code[c++];
            size_t n;
            if (t < 0x80) {
                n = t + 1u;
                if (n > left || size - c < 3 * n) return false;
                if (out) memcpy(out + o, code + c, 3 * n);
                c += 3 * n;
            } else {
                if (size - c < 4) return false;
                n = ((static_cast<size_t>(t & 0x7F) << 8) | code[c]) + 1;
                if (n > left) return false;
                if (out) FillPixel(out + o, code + c + 1, n);
                c += 4;
            }
            o += 3 * n;
            left -= n;
        }
        if (size - c < pad) return false;
        if (out) memcpy(out + o, code + c, pad);
        c += pad;
    }
    return c == size;
}
