// The calls the parsers make of Windows and its C runtime, for 2-byte units
// (the C library's wcs functions take 4-byte ones) and case as the "C" locale folds it.
#include <windows.h>

#include <cwchar>

const wchar_t kFuzzTempPath[] = L"C:\\users\\nubrel\\AppData\\Local\\Temp\\";

namespace {

wchar_t Lower(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

}  // namespace

size_t wcslen(const wchar_t* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

size_t wcsnlen(const wchar_t* s, size_t most) {
    size_t n = 0;
    while (n < most && s[n]) ++n;
    return n;
}

const wchar_t* wcschr(const wchar_t* s, wchar_t c) {
    for (;; ++s) {
        if (*s == c) return s;
        if (!*s) return nullptr;
    }
}

const wchar_t* wcsrchr(const wchar_t* s, wchar_t c) {
    const wchar_t* found = nullptr;
    for (;; ++s) {
        if (*s == c) found = s;
        if (!*s) return found;
    }
}

int _wcsnicmp(const wchar_t* a, const wchar_t* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const wchar_t x = Lower(a[i]), y = Lower(b[i]);
        if (x != y) return x < y ? -1 : 1;
        if (!x) return 0;
    }
    return 0;
}

int _wcsicmp(const wchar_t* a, const wchar_t* b) { return _wcsnicmp(a, b, ~size_t{0}); }

DWORD GetTempPathW(DWORD size, WCHAR* buffer) {
    const size_t n = wcslen(kFuzzTempPath);
    if (n >= size) return static_cast<DWORD>(n + 1);
    memcpy(buffer, kFuzzTempPath, (n + 1) * sizeof(wchar_t));
    return static_cast<DWORD>(n);
}

int wcscpy_s(wchar_t* to, size_t size, const wchar_t* from) {
    const size_t n = wcsnlen(from, size);
    if (!size || n == size) {
        if (size) to[0] = 0;
        return 34;  // ERANGE, as the C runtime says
    }
    memcpy(to, from, (n + 1) * sizeof(wchar_t));
    return 0;
}

HCURSOR LoadCursorW(HINSTANCE, LPCWSTR) { return nullptr; }
