/* The Windows names the plug-in and its hosts use. On Windows they come from <windows.h>;
 * elsewhere this header declares the same types and constants, and the global-memory functions
 * that libqxplatform provides. Usable from C and C++. */
#ifndef QXPLATFORM_WINDOWS_API_H
#define QXPLATFORM_WINDOWS_API_H

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

/* The platform layer is linked statically into each module that uses it: nothing to export. */
#define QXPLATFORM_API

#else

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#if defined(QXPLATFORM_BUILDING)
#define QXPLATFORM_API __attribute__((visibility("default")))
#else
#define QXPLATFORM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef unsigned int UINT;
typedef size_t SIZE_T;
typedef int32_t HRESULT;
typedef char16_t WCHAR;
typedef void* LPVOID;
typedef void* HINSTANCE;
/* Names a global memory block; it is not the block's address. */
typedef void* HGLOBAL;

#define TRUE 1
#define FALSE 0

#define S_OK ((HRESULT)0)
#define E_FAIL ((HRESULT)0x80004005)

#define GMEM_MOVEABLE 0x0002u
#define GMEM_ZEROINIT 0x0040u
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)

#define BI_RGB 0u

#define DLL_PROCESS_DETACH 0u
#define DLL_PROCESS_ATTACH 1u
#define DLL_THREAD_ATTACH 2u
#define DLL_THREAD_DETACH 3u

typedef struct tagBITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
} BITMAPINFOHEADER;

typedef struct tagRGBQUAD {
  BYTE rgbBlue;
  BYTE rgbGreen;
  BYTE rgbRed;
  BYTE rgbReserved;
} RGBQUAD;

/* Global memory with Windows' meaning: a movable block (GMEM_MOVEABLE is required) named by a
 * handle, reached through GlobalLock, which counts locks. The blocks live in libqxplatform, not
 * in the plug-in, so they stay valid after the plug-in is unloaded. */
QXPLATFORM_API HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
QXPLATFORM_API LPVOID GlobalLock(HGLOBAL block);
QXPLATFORM_API BOOL GlobalUnlock(HGLOBAL block);
QXPLATFORM_API HGLOBAL GlobalFree(HGLOBAL block);
QXPLATFORM_API SIZE_T GlobalSize(HGLOBAL block);

/* The calling thread's last-error value, as Windows keeps it: one value per thread, which a call
 * sets to say how it ended. The plug-in's probe and read set it; the codes below are those they
 * use, with Windows' numbers, each defined only where no other header has. */
QXPLATFORM_API DWORD GetLastError(void);
QXPLATFORM_API void SetLastError(DWORD code);

#ifndef ERROR_SUCCESS
#define ERROR_SUCCESS 0L
#endif
#ifndef ERROR_FILE_NOT_FOUND
#define ERROR_FILE_NOT_FOUND 2L
#endif
#ifndef ERROR_PATH_NOT_FOUND
#define ERROR_PATH_NOT_FOUND 3L
#endif
#ifndef ERROR_TOO_MANY_OPEN_FILES
#define ERROR_TOO_MANY_OPEN_FILES 4L
#endif
#ifndef ERROR_ACCESS_DENIED
#define ERROR_ACCESS_DENIED 5L
#endif
#ifndef ERROR_NOT_ENOUGH_MEMORY
#define ERROR_NOT_ENOUGH_MEMORY 8L
#endif
#ifndef ERROR_BAD_FORMAT
#define ERROR_BAD_FORMAT 11L
#endif
#ifndef ERROR_INVALID_DATA
#define ERROR_INVALID_DATA 13L
#endif
#ifndef ERROR_READ_FAULT
#define ERROR_READ_FAULT 30L
#endif
#ifndef ERROR_SHARING_VIOLATION
#define ERROR_SHARING_VIOLATION 32L
#endif
#ifndef ERROR_HANDLE_EOF
#define ERROR_HANDLE_EOF 38L
#endif
#ifndef ERROR_INVALID_PARAMETER
#define ERROR_INVALID_PARAMETER 87L
#endif
#ifndef ERROR_OPEN_FAILED
#define ERROR_OPEN_FAILED 110L
#endif
#ifndef ERROR_INVALID_NAME
#define ERROR_INVALID_NAME 123L
#endif
#ifndef ERROR_FILENAME_EXCED_RANGE
#define ERROR_FILENAME_EXCED_RANGE 206L
#endif
#ifndef ERROR_BAD_FILE_TYPE
#define ERROR_BAD_FILE_TYPE 222L
#endif
#ifndef ERROR_ARITHMETIC_OVERFLOW
#define ERROR_ARITHMETIC_OVERFLOW 534L
#endif
#ifndef ERROR_CANT_RESOLVE_FILENAME
#define ERROR_CANT_RESOLVE_FILENAME 1921L
#endif

#ifdef __cplusplus
}
#endif

#endif /* _WIN32 */

#endif /* QXPLATFORM_WINDOWS_API_H */
