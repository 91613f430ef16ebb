#include "gif_import/index_canvas.h"

#include <cstdlib>
#include <cstring>

bool BuildIndexCanvas(IndexCanvas& canvas, int32_t width, int32_t height, uint8_t background) {
  canvas = IndexCanvas{width, height, nullptr};
  const auto rowBytes = static_cast<size_t>(width);
  canvas.rows = static_cast<uint8_t**>(std::calloc(static_cast<size_t>(height), sizeof(uint8_t*)));
  if (canvas.rows == nullptr) return false;
  for (int32_t y = 0; y < height; ++y) {
    canvas.rows[y] = static_cast<uint8_t*>(std::malloc(rowBytes));
    if (canvas.rows[y] == nullptr) {
      ReleaseIndexCanvas(canvas);
      return false;
    }
    if (y == 0) {
      std::memset(canvas.rows[0], background, rowBytes);
    } else {
      std::memcpy(canvas.rows[y], canvas.rows[0], rowBytes);
    }
  }
  return true;
}

void ReleaseIndexCanvas(IndexCanvas& canvas) {
  if (canvas.rows == nullptr) return;
  // The table is zero-filled, so rows not yet allocated are null.
  for (int32_t y = 0; y < canvas.height; ++y) std::free(canvas.rows[y]);
  std::free(canvas.rows);
  canvas.rows = nullptr;
}
