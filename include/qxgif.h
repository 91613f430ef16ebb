/* The GIF import plug-in as a host sees it: four exports with C linkage, undecorated names and
 * the C default calling convention. A host loads the module by file name and looks the exports
 * up by name; the typedefs below are the types of those look-ups. */
#ifndef QXGIF_H
#define QXGIF_H

#include <stdint.h>

#include "qxgif_version.h"
#include "qxplatform/windows_api.h"

#ifdef _WIN32
#define QXGIF_CALL __cdecl
#else
#define QXGIF_CALL
#endif

#if defined(QXGIF_BUILDING) && !defined(_WIN32)
#define QXGIF_API __attribute__((visibility("default")))
#else
#define QXGIF_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the file's first four bytes are "GIF8", else 0 (also for a null, empty or unreadable
 * name). Never runs the decoder. */
QXGIF_API int32_t QXGIF_CALL qxCanReadFileW(const WCHAR* path);

/* Always 0: the plug-in does not save. */
QXGIF_API int32_t QXGIF_CALL qxCanSave(void);

/* Reads the file's first image, drawn on a canvas of the logical-screen size, into a packed
 * bitmap (BITMAPINFOHEADER, colour table, bottom-up rows) in a movable global memory block.
 * S_OK: *dibHandle receives the unlocked block, which the caller owns and frees with GlobalFree,
 * and *resolutionX and *resolutionY receive 72. E_FAIL: nothing is written. */
QXGIF_API HRESULT QXGIF_CALL qxReadImageW(const WCHAR* path, HGLOBAL* dibHandle,
                                          int32_t* resolutionX, int32_t* resolutionY);

/* Always E_FAIL: the plug-in does not write. */
QXGIF_API HRESULT QXGIF_CALL qxWriteImageW(void);

typedef int32_t(QXGIF_CALL* qxCanReadFileW_fn)(const WCHAR* path);
typedef int32_t(QXGIF_CALL* qxCanSave_fn)(void);
typedef HRESULT(QXGIF_CALL* qxReadImageW_fn)(const WCHAR* path, HGLOBAL* dibHandle,
                                             int32_t* resolutionX, int32_t* resolutionY);
typedef HRESULT(QXGIF_CALL* qxWriteImageW_fn)(void);

#ifdef __cplusplus
}
#endif

#endif /* QXGIF_H */
