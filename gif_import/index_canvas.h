// The logical screen as rows of colour indices, one byte per pixel, row 0 the top row. Each row
// is an allocation of its own, reached through a table of row addresses.
#pragma once

#include <cstdint>
#include <memory>

struct IndexCanvas {
  int32_t width;
  int32_t height;
  uint8_t** rows;
};

// A rectangle of the canvas; rows top to top + height - 1, columns left to left + width - 1.
struct CanvasRect {
  int32_t left;
  int32_t top;
  int32_t width;
  int32_t height;
};

// What such a canvas takes: its rows and its table of row addresses.
constexpr uint64_t IndexCanvasBytes(int32_t width, int32_t height) {
  return static_cast<uint64_t>(height) * (static_cast<uint64_t>(width) + sizeof(uint8_t*));
}

// Gives `canvas` `height` rows of `width` bytes, left unset: FillAround sets them. False when
// memory runs out; whatever was allocated is then released again.
[[nodiscard]] bool BuildIndexCanvas(IndexCanvas& canvas, int32_t width, int32_t height);

// Sets every byte outside `drawn`, which lies within the canvas, to `background`. The image drawn
// there has set the bytes inside, so no byte is written twice.
void FillAround(const IndexCanvas& canvas, const CanvasRect& drawn, uint8_t background);

void ReleaseIndexCanvas(IndexCanvas& canvas);

struct IndexCanvasReleaser {
  void operator()(IndexCanvas* canvas) const { ReleaseIndexCanvas(*canvas); }
};
// Releases the rows of a built canvas when it goes out of scope.
using IndexCanvasGuard = std::unique_ptr<IndexCanvas, IndexCanvasReleaser>;
