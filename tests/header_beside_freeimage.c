/* A host that includes another library's stand-ins for Windows' types as well as the plug-in's
 * header, in either order (FREEIMAGE_FIRST), compiled as C and as C++. Both headers' types must
 * be the same ones: FreeImage's bitmap header is read as the plug-in's. */
/* The order is the point: kept as written. */
/* clang-format off */
#ifdef FREEIMAGE_FIRST
#include <FreeImage.h>

#include "qxgif.h"
#else
#include "qxgif.h"

#include <FreeImage.h>
#endif
/* clang-format on */

#ifdef __cplusplus
extern "C" {
#endif

const BITMAPINFOHEADER* qxgif_header_of(FIBITMAP* bitmap);
const BITMAPINFOHEADER* qxgif_header_of(FIBITMAP* bitmap) {
  const BITMAPINFO* info = FreeImage_GetInfo(bitmap);
  return info != NULL ? &info->bmiHeader : FreeImage_GetInfoHeader(bitmap);
}

HRESULT qxgif_read_with(qxReadImageW_fn read, const WCHAR* path, HGLOBAL* dib);
HRESULT qxgif_read_with(qxReadImageW_fn read, const WCHAR* path, HGLOBAL* dib) {
  int32_t resolutionX = 0;
  int32_t resolutionY = 0;
  RGBTRIPLE unused_triple = {0, 0, 0};
  const INT64 wide = (INT64)sizeof unused_triple;
  return wide == 3 ? read(path, dib, &resolutionX, &resolutionY) : E_FAIL;
}

#ifdef __cplusplus
}
#endif
