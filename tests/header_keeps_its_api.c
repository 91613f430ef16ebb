/* What libqxplatform.so.1's header promises, spelled out without it, compiled as C and as C++:
 * the functions in base types, each type as the base type it names, the records' layout, and
 * every constant with Windows' own number. A declaration of another type, a constant of another
 * value, a record of another layout, fails to compile in the language that sees it. abidiff
 * reads only the library, which holds none of the constants and nothing a C-only branch of the
 * header declares. */
#include <stddef.h>
#include <stdint.h>

#include "qxplatform/windows_api.h"
#ifndef __cplusplus
#include <uchar.h>
#endif

#ifdef __cplusplus
#define QX_STATIC_ASSERT static_assert
extern "C" {
#else
#define QX_STATIC_ASSERT _Static_assert
#endif

void* GlobalAlloc(unsigned int flags, size_t bytes);
void* GlobalLock(void* block);
int32_t GlobalUnlock(void* block);
void* GlobalFree(void* block);
size_t GlobalSize(void* block);
uint32_t GetLastError(void);
void SetLastError(uint32_t code);

/* The same object declared through the header's type and through the base type: both
 * languages reject two declarations of different types. */
#define QX_SAME_TYPE(header_type, base_type, object) \
  extern header_type object;                         \
  extern base_type object;
QX_SAME_TYPE(BOOL, int32_t, probe_bool)
QX_SAME_TYPE(BYTE, uint8_t, probe_byte)
QX_SAME_TYPE(WORD, uint16_t, probe_word)
QX_SAME_TYPE(DWORD, uint32_t, probe_dword)
QX_SAME_TYPE(LONG, int32_t, probe_long)
QX_SAME_TYPE(INT64, int64_t, probe_int64)
QX_SAME_TYPE(UINT64, uint64_t, probe_uint64)
QX_SAME_TYPE(UINT, unsigned int, probe_uint)
QX_SAME_TYPE(SIZE_T, size_t, probe_size)
QX_SAME_TYPE(HRESULT, int32_t, probe_hresult)
QX_SAME_TYPE(WCHAR, char16_t, probe_wchar)
QX_SAME_TYPE(LPVOID, void*, probe_pointer)
QX_SAME_TYPE(HINSTANCE, void*, probe_instance)
QX_SAME_TYPE(HGLOBAL, void*, probe_block)

#ifdef __cplusplus
}
#endif

QX_STATIC_ASSERT(sizeof(RGBQUAD) == 4 && offsetof(RGBQUAD, rgbBlue) == 0 &&
                     offsetof(RGBQUAD, rgbGreen) == 1 && offsetof(RGBQUAD, rgbRed) == 2 &&
                     offsetof(RGBQUAD, rgbReserved) == 3,
                 "RGBQUAD");
QX_STATIC_ASSERT(sizeof(RGBTRIPLE) == 3 && offsetof(RGBTRIPLE, rgbtBlue) == 0 &&
                     offsetof(RGBTRIPLE, rgbtGreen) == 1 && offsetof(RGBTRIPLE, rgbtRed) == 2,
                 "RGBTRIPLE");
QX_STATIC_ASSERT(sizeof(BITMAPINFOHEADER) == 40 && offsetof(BITMAPINFOHEADER, biSize) == 0 &&
                     offsetof(BITMAPINFOHEADER, biWidth) == 4 &&
                     offsetof(BITMAPINFOHEADER, biHeight) == 8 &&
                     offsetof(BITMAPINFOHEADER, biPlanes) == 12 &&
                     offsetof(BITMAPINFOHEADER, biBitCount) == 14 &&
                     offsetof(BITMAPINFOHEADER, biCompression) == 16 &&
                     offsetof(BITMAPINFOHEADER, biSizeImage) == 20 &&
                     offsetof(BITMAPINFOHEADER, biXPelsPerMeter) == 24 &&
                     offsetof(BITMAPINFOHEADER, biYPelsPerMeter) == 28 &&
                     offsetof(BITMAPINFOHEADER, biClrUsed) == 32 &&
                     offsetof(BITMAPINFOHEADER, biClrImportant) == 36,
                 "BITMAPINFOHEADER");
QX_STATIC_ASSERT(sizeof(BITMAPINFO) == 44 && offsetof(BITMAPINFO, bmiColors) == 40, "BITMAPINFO");

QX_STATIC_ASSERT(FALSE == 0 && TRUE == 1, "BOOL values");
QX_STATIC_ASSERT(S_OK == 0 && E_FAIL == -2147467259 /* 0x80004005 */, "HRESULT values");
QX_STATIC_ASSERT(GMEM_MOVEABLE == 0x0002 && GMEM_ZEROINIT == 0x0040 && GHND == 0x0042, "GMEM_");
QX_STATIC_ASSERT(BI_RGB == 0, "BI_RGB");
QX_STATIC_ASSERT(DLL_PROCESS_DETACH == 0 && DLL_PROCESS_ATTACH == 1 && DLL_THREAD_ATTACH == 2 &&
                     DLL_THREAD_DETACH == 3,
                 "DLL_");

#define QX_ERROR_CODE(name, number) QX_STATIC_ASSERT(name == number, #name);
QX_ERROR_CODE(ERROR_SUCCESS, 0)
QX_ERROR_CODE(ERROR_FILE_NOT_FOUND, 2)
QX_ERROR_CODE(ERROR_PATH_NOT_FOUND, 3)
QX_ERROR_CODE(ERROR_TOO_MANY_OPEN_FILES, 4)
QX_ERROR_CODE(ERROR_ACCESS_DENIED, 5)
QX_ERROR_CODE(ERROR_NOT_ENOUGH_MEMORY, 8)
QX_ERROR_CODE(ERROR_BAD_FORMAT, 11)
QX_ERROR_CODE(ERROR_INVALID_DATA, 13)
QX_ERROR_CODE(ERROR_READ_FAULT, 30)
QX_ERROR_CODE(ERROR_SHARING_VIOLATION, 32)
QX_ERROR_CODE(ERROR_HANDLE_EOF, 38)
QX_ERROR_CODE(ERROR_INVALID_PARAMETER, 87)
QX_ERROR_CODE(ERROR_OPEN_FAILED, 110)
QX_ERROR_CODE(ERROR_INVALID_NAME, 123)
QX_ERROR_CODE(ERROR_FILENAME_EXCED_RANGE, 206)
QX_ERROR_CODE(ERROR_BAD_FILE_TYPE, 222)
QX_ERROR_CODE(ERROR_ARITHMETIC_OVERFLOW, 534)
QX_ERROR_CODE(ERROR_CANT_RESOLVE_FILENAME, 1921)
