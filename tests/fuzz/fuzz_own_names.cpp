// The rule for which names in a copy's record are a copy's own: a path as a
// registry value gives it, of 2-byte units, ended; the first byte says whether
// it is a folder. A name taken names only what the program makes.
#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <vector>

#include "storage/files/own_names.h"

namespace {

bool Starts(const wchar_t* s, const wchar_t* text) { return _wcsnicmp(s, text, wcslen(text)) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!size) return 0;
    const bool folder = data[0] & 1;
    const size_t units = (size - 1) / 2;
    std::vector<wchar_t> path(units + 1, 0);
    memcpy(path.data(), data + 1, units * sizeof(wchar_t));
    if (!OwnWorkName(path.data(), folder)) return 0;
    const wchar_t* s = path.data();
    const size_t length = wcslen(s);
    if (length >= MAX_PATH) abort();
    if (folder ? !Starts(s, kFuzzTempPath) : !Starts(s, L"C:\\NUBTEMP\\") && !Starts(s, kFuzzTempPath)) abort();
    for (size_t i = 0; i < length; ++i) {
        const wchar_t c = s[i];
        const bool plain = (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') ||
                           c == L'.' || c == L'-' || c == L'\\' || (c == L':' && i == 1);
        if (!plain || (c == L'.' && s[i + 1] == L'.')) abort();
    }
    return 0;
}
