// The packed device-independent bitmap a read hands over: a BITMAPINFOHEADER, a colour table of
// RGBQUADs (256 entries for 8 bits per pixel, none for 32) and the pixel rows, bottom row first,
// in one movable, zero-filled global memory block.
#pragma once

#include <gif_lib.h>

#include <cstdint>

#include "gif_import/index_canvas.h"
#include "qxplatform/windows_api.h"

// 8 bits per pixel with a colour table when there is no transparent index (-1), else 32.
constexpr uint16_t PackedBitCount(int32_t transparentIndex) {
  return transparentIndex == -1 ? 8 : 32;
}

// The bytes of one pixel row of such a bitmap: rows are whole 32-bit words. Hosts that walk a
// block's rows take the stride from here too.
constexpr uint64_t RowStride(uint16_t bitCount, int32_t width) {
  return 4 * ((uint64_t{bitCount} * static_cast<uint64_t>(width) + 31) / 32);
}

// Whether the block of such a bitmap fits the header's 32-bit sizes; AllocPackedDib refuses one
// that does not.
[[nodiscard]] bool PackedDibFits(uint16_t bitCount, int32_t width, int32_t height);

// The size of such a bitmap's block in bytes, computed without wrapping.
[[nodiscard]] uint64_t PackedDibBytes(uint16_t bitCount, int32_t width, int32_t height);

// Allocates the block for a bitmap of `bitCount` bits per pixel and writes its header; colour
// table and pixels stay zero. Returns the unlocked handle, or null when the block cannot be
// allocated or its size does not fit the header's 32-bit fields.
[[nodiscard]] HGLOBAL AllocPackedDib(uint16_t bitCount, int32_t width, int32_t height);

// The pixel array of a locked packed bitmap whose header starts at `start`, its fields
// little-endian as in any packed bitmap.
uint8_t* FindDibBits(BITMAPINFOHEADER* start);

// Packs `canvas` (width x height indices) with `colors`: 8 bits per pixel with the colour table
// when `transparentIndex` is -1, else 32-bit BGRA with alpha 0 where a pixel holds that index.
// Returns the unlocked handle, or null when the block cannot be allocated.
[[nodiscard]] HGLOBAL PackIndexCanvas(const IndexCanvas& canvas, int32_t width, int32_t height,
                                      const ColorMapObject& colors, int32_t transparentIndex);
