// What the parsers take from <windows.h>, for their native fuzz build alone:
// Windows' types at Windows' sizes (build with -fshort-wchar), and the few
// calls the parsers' files make, answered in windows.cpp.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint64_t ULONGLONG;
typedef int BOOL;
typedef DWORD COLORREF;
typedef wchar_t WCHAR;
typedef const wchar_t* LPCWSTR;
typedef void* HANDLE;
typedef struct HINSTANCE__* HINSTANCE;
typedef struct HDC__* HDC;
typedef struct HCURSOR__* HCURSOR;
typedef struct HBRUSH__* HBRUSH;

#define MAX_PATH 260
#define MAXDWORD 0xffffffff
#define BI_RGB 0L
#define ZeroMemory(p, n) memset((p), 0, (n))

struct RECT {
    LONG left, top, right, bottom;
};
struct POINT {
    LONG x, y;
};

#pragma pack(push, 2)
struct BITMAPFILEHEADER {
    WORD bfType;
    DWORD bfSize;
    WORD bfReserved1, bfReserved2;
    DWORD bfOffBits;
};
#pragma pack(pop)
struct BITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth, biHeight;
    WORD biPlanes, biBitCount;
    DWORD biCompression, biSizeImage;
    LONG biXPelsPerMeter, biYPelsPerMeter;
    DWORD biClrUsed, biClrImportant;
};

static_assert(sizeof(wchar_t) == 2, "Windows' wide characters are 2 bytes: build with -fshort-wchar");
static_assert(sizeof(BITMAPFILEHEADER) == 14 && sizeof(BITMAPINFOHEADER) == 40, "the BMP headers as on Windows");

// core/app_state.cpp's arrow cursor, which the fuzz build never shows: null.
#define IDC_ARROW reinterpret_cast<LPCWSTR>(32512)
HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name);

// A fixed user's temporary folder, kFuzzTempPath (windows.cpp).
DWORD GetTempPathW(DWORD size, WCHAR* buffer);
extern const wchar_t kFuzzTempPath[];
