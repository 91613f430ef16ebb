/*
 * Allocates, fills and frees the rows a decoder writes colour indices into; a null row table marks
 * a canvas that holds nothing.
 */
#include "gif_import/index_canvas.h"

#include <cstdlib>
#include <cstring>

bool BuildIndexCanvas(IndexCanvas& canvas, int32_t width, int32_t height) {
  // Any earlier table is overwritten unfreed, so the canvas must hold none on entry.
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
  }
  return true;
}

void FillAround(const IndexCanvas& canvas, const CanvasRect& drawn, uint8_t background) {
  const auto width = static_cast<size_t>(canvas.width);
  const auto left = static_cast<size_t>(drawn.left);
  const size_t right = left + static_cast<size_t>(drawn.width);
  auto fill = [&](uint8_t* row, size_t from, size_t to) {
    if (from < to) std::memset(row + from, background, to - from);
  };
  for (int32_t y = 0; y < canvas.height; ++y) {
    if (y < drawn.top || y >= drawn.top + drawn.height) {
      fill(canvas.rows[y], 0, width);
    } else {
      fill(canvas.rows[y], 0, left);
      fill(canvas.rows[y], right, width);
    }
  }
}

void ReleaseIndexCanvas(IndexCanvas& canvas) {
  if (canvas.rows == nullptr) return;
  // The table is zero-filled, so rows not yet allocated are null.
  for (int32_t y = 0; y < canvas.height; ++y) std::free(canvas.rows[y]);
  std::free(canvas.rows);
  // Makes a second release harmless, as when a guard runs after a failed build.
  canvas.rows = nullptr;
}
