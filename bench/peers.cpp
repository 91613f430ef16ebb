/*
 * Decodes a GIF with stb_image or FreeImage and releases the pixels at once, so a timed read
 * includes both.
 */
#include "bench/peers.h"

#include <FreeImage.h>
#include <stb/stb_image.h>

namespace qxbench {

bool ReadWithStb(const char* path) {
  int width = 0;
  int height = 0;
  int channels = 0;
  // The last 0 keeps the decoder's own channel count, without conversion.
  stbi_uc* pixels = stbi_load(path, &width, &height, &channels, 0);
  stbi_image_free(pixels);
  return pixels != nullptr;
}

void StartFreeImage() { FreeImage_Initialise(FALSE); }
void StopFreeImage() { FreeImage_DeInitialise(); }

bool ReadWithFreeImage(const char* path) {
  FIBITMAP* bitmap = FreeImage_Load(FIF_GIF, path, GIF_DEFAULT);
  FreeImage_Unload(bitmap);
  return bitmap != nullptr;
}

}  // namespace qxbench
