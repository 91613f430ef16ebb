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

// Fills `canvas` with `height` rows of `width` bytes, every byte `background`. False when memory
// runs out; whatever was allocated is then released again.
bool BuildIndexCanvas(IndexCanvas& canvas, int32_t width, int32_t height, uint8_t background);

void ReleaseIndexCanvas(IndexCanvas& canvas);

struct IndexCanvasReleaser {
  void operator()(IndexCanvas* canvas) const { ReleaseIndexCanvas(*canvas); }
};
// Releases the rows of a built canvas when it goes out of scope.
using IndexCanvasGuard = std::unique_ptr<IndexCanvas, IndexCanvasReleaser>;
