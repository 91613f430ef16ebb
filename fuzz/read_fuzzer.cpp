// Reads the input through the plug-in's read export. A failed read must store nothing; a
// successful one must give a well-formed bitmap of the logical screen's size, the same bitmap
// again on a second read, and leave no block, memory or descriptor behind once it is freed.
#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "bitmap/little_endian.h"
#include "fuzz/memory_file.h"
#include "qxgif.h"
#include "qxplatform/global_block.h"
#include "qxplatform/global_memory_count.h"

namespace {

using qxfuzz::Require;

// Bigger screens cost seconds and gigabytes per input; the tests cover them.
constexpr uint64_t kLargestScreen = uint64_t{1} << 16;

struct Read {
  HRESULT result;
  std::vector<uint8_t> block;
};

uint16_t Little16(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

template <typename Field>
Field FieldAt(std::span<const uint8_t> block, size_t at) {
  Field value;
  std::memcpy(&value, block.data() + at, sizeof value);
  return LittleEndian(value);
}

// The bitmap's bytes, the block itself freed; nothing when the read failed.
Read ReadOnce(const WCHAR* name) {
  HGLOBAL const sentinel = reinterpret_cast<HGLOBAL>(uintptr_t{0x5EE7});
  HGLOBAL handle = sentinel;
  int32_t resolutionX = -1;
  int32_t resolutionY = -1;
  const HRESULT result = qxReadImageW(name, &handle, &resolutionX, &resolutionY);
  Require(result == S_OK || result == E_FAIL, "result is S_OK or E_FAIL");
  if (result != S_OK) {
    Require(handle == sentinel && resolutionX == -1 && resolutionY == -1,
            "a failed read stores nothing");
    return {result, {}};
  }
  Require(resolutionX == 72 && resolutionY == 72, "resolutions are 72");
  qxplatform::OwnedGlobalBlock owned(handle);
  const auto* start = static_cast<const uint8_t*>(GlobalLock(handle));
  Require(start != nullptr, "the block can be locked");
  Read read{result, std::vector<uint8_t>(start, start + GlobalSize(handle))};
  Require(GlobalUnlock(handle) == FALSE, "the block came unlocked");
  return read;
}

// The palette's colours are one of the file's colour tables, of 2 to 256 entries, and every
// entry past that table is black.
void CheckPalette(std::span<const uint8_t> palette, std::span<const uint8_t> input) {
  size_t used = 0;           // entries up to the last one that is not black
  std::vector<uint8_t> rgb;  // the palette as a GIF colour table holds it: red, green, blue
  for (size_t entry = 0; entry < 256; ++entry) {
    const std::span<const uint8_t> quad = palette.subspan(4 * entry, 4);
    Require(quad[3] == 0, "rgbReserved is 0");
    if (quad[0] != 0 || quad[1] != 0 || quad[2] != 0) used = entry + 1;
    rgb.insert(rgb.end(), {quad[2], quad[1], quad[0]});
  }
  bool found = false;
  for (size_t entries = 2; entries <= 256 && !found; entries *= 2) {
    if (entries < used) continue;
    const std::span<const uint8_t> table = std::span<const uint8_t>(rgb).first(3 * entries);
    found = std::search(input.begin(), input.end(), table.begin(), table.end()) != input.end();
  }
  Require(found, "the palette is one of the file's colour tables");
}

void CheckBitmap(std::span<const uint8_t> block, std::span<const uint8_t> input) {
  Require(input.size() >= 13 && std::equal(input.begin(), input.begin() + 3, "GIF"),
          "only a GIF file reads");
  Require(block.size() >= 40, "the block holds a header");
  const int32_t width = FieldAt<int32_t>(block, 4);
  const int32_t height = FieldAt<int32_t>(block, 8);
  Require(width == Little16(input, 6) && height == Little16(input, 8),
          "the bitmap is the logical screen's size");
  const uint16_t bitCount = FieldAt<uint16_t>(block, 14);
  Require(bitCount == 8 || bitCount == 32, "8 or 32 bits per pixel");
  const uint32_t entries = bitCount == 8 ? 256 : 0;
  const size_t stride = 4 * ((size_t{bitCount} * static_cast<size_t>(width) + 31) / 32);
  const size_t imageSize = stride * static_cast<size_t>(height);
  Require(FieldAt<uint32_t>(block, 0) == 40 && FieldAt<uint16_t>(block, 12) == 1 &&
              FieldAt<uint32_t>(block, 16) == BI_RGB && FieldAt<uint32_t>(block, 20) == imageSize &&
              FieldAt<int32_t>(block, 24) == 2953 && FieldAt<int32_t>(block, 28) == 2953 &&
              FieldAt<uint32_t>(block, 32) == entries && FieldAt<uint32_t>(block, 36) == 0,
          "header fields");
  Require(block.size() == 40 + 4 * size_t{entries} + imageSize,
          "block is header, table and rows exactly");

  const std::span<const uint8_t> pixels = block.subspan(40 + 4 * size_t{entries});
  if (bitCount == 8) {
    CheckPalette(block.subspan(40, 1024), input);
    for (size_t row = 0; row < static_cast<size_t>(height); ++row) {
      const std::span<const uint8_t> padding =
          pixels.subspan(row * stride + static_cast<size_t>(width), stride - width);
      Require(std::all_of(padding.begin(), padding.end(), [](uint8_t b) { return b == 0; }),
              "rows are padded with zeros");
    }
    return;
  }
  // Alpha 0 marks the one transparent index, so every such pixel has that entry's colour.
  std::optional<uint32_t> transparentColour;
  for (size_t at = 0; at < pixels.size(); at += 4) {
    const uint8_t alpha = pixels[at + 3];
    Require(alpha == 0 || alpha == 255, "alpha is 0 or 255");
    if (alpha != 0) continue;
    const uint32_t colour = FieldAt<uint32_t>(pixels, at);
    if (!transparentColour) transparentColour = colour;
    Require(colour == *transparentColour, "transparent pixels share one colour");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  if (size >= 10 && uint64_t{Little16(input, 6)} * Little16(input, 8) > kLargestScreen) return 0;
  const WCHAR* name = qxfuzz::MemoryFileWith(data, size);
  const size_t blocksBefore = qxplatform_LiveGlobalBlocks();
  const int freeDescriptor = qxfuzz::LowestFreeDescriptor();

  const Read first = ReadOnce(name);
  if (first.result == S_OK) {
    CheckBitmap(first.block, input);
    const Read second = ReadOnce(name);
    Require(second.result == S_OK && second.block == first.block,
            "a second read gives the same bitmap");
  }
  Require(qxplatform_LiveGlobalBlocks() == blocksBefore, "no global block is left behind");
  Require(fcntl(freeDescriptor, F_GETFD) == -1, "no descriptor is left open");
  return 0;
}
