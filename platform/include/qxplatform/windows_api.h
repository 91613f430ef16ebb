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

#ifdef __cplusplus
}
#endif

#endif /* _WIN32 */

#endif /* QXPLATFORM_WINDOWS_API_H */
