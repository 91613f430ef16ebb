// gifdib's PNG encoder, one per platform: libpng on Linux (png_writer_libpng.cpp), the system's
// own imaging codecs on Windows (png_writer_wic.cpp), which the system's updates keep patched.
// image_files.cpp chooses the output file and calls it.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "image_files.h"

// Row `y` counted from the top; the block stores the bottom row first.
const uint8_t* RowFromTop(const PackedDib& dib, uint32_t y);

// An 8-bit bitmap's colours up to the highest index its pixels use, so that small colour tables
// give small files.
struct UsedPalette {
  std::array<RGBQUAD, 256> colors{};
  uint32_t size = 0;
};
UsedPalette PaletteInUse(const PackedDib& dib);

// Writes `dib` to `file` as a PNG: indexed with PaletteInUse's colours for 8 bits, red, green,
// blue and alpha for 32. False, with `error` saying why, when the encoder fails; a failed write
// leaves the stream's error flag set instead.
bool WritePng(std::FILE* file, const PackedDib& dib, std::string& error);
