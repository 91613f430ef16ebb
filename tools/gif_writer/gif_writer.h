// GIF files written with giflib's encoder, for the programs and tests that make pictures: the
// bundled sample, the benchmark corpus and the host tool's tests.
#pragma once

#include <gif_lib.h>

#include <span>

struct GifPicture {
  int width;
  int height;
  std::span<const GifColorType> colors;  // the global table: a power of two entries, 2 to 256
  std::span<const GifPixelType> pixels;  // `frames` images of width x height indices, top row first
  int frames = 1;
  bool interlaced = false;
  int transparentIndex = -1;  // -1: none
  int delay = 0;              // hundredths of a second each frame is shown
};

// Writes `picture` to `path` as GIF89a, each frame covering the screen. A Graphic Control
// Extension comes before every frame of an animation or of a picture with a transparent index.
// False when that fails, with the file removed and giflib's error code in `error`.
bool WriteGifFile(const char* path, const GifPicture& picture, int& error);
