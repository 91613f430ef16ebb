#include "bitmap/packed_dib.h"

#include <array>
#include <bit>
#include <cstring>
#include <limits>

#include "qxplatform/global_block.h"

namespace {

static_assert(sizeof(BITMAPINFOHEADER) == 40 && sizeof(RGBQUAD) == 4);
static_assert(std::endian::native == std::endian::little, "the bitmap is little-endian");

// About 75 pixels per inch; hosts are told 72 separately.
constexpr int32_t kPixelsPerMetre = 2953;
constexpr uint64_t kLargestBlock = std::numeric_limits<uint32_t>::max();

constexpr uint32_t ColorTableEntries(uint16_t bitCount) {
  return bitCount <= 8 ? uint32_t{1} << bitCount : 0;
}

// Rows are whole 32-bit words.
constexpr uint64_t RowStride(uint16_t bitCount, int32_t width) {
  return 4 * ((uint64_t{bitCount} * static_cast<uint64_t>(width) + 31) / 32);
}

constexpr uint8_t kOpaque = 255;

// Ready little-endian BGRA words for every index a canvas byte can hold, alpha folded in.
// Indices without a colour table entry are black.
std::array<uint32_t, 256> BgraWords(const ColorMapObject& colors, int32_t transparentIndex) {
  std::array<uint32_t, 256> words{};
  for (int index = 0; index < 256; ++index) {
    uint32_t word = 0;
    if (index < colors.ColorCount) {
      const GifColorType& color = colors.Colors[index];
      word = uint32_t{color.Blue} | uint32_t{color.Green} << 8 | uint32_t{color.Red} << 16;
    }
    const uint32_t alpha = index == transparentIndex ? 0 : kOpaque;
    words[static_cast<size_t>(index)] = word | alpha << 24;
  }
  return words;
}

void WriteColorTable(uint8_t* table, const ColorMapObject& colors) {
  for (int i = 0; i < colors.ColorCount; ++i) {
    const GifColorType& color = colors.Colors[i];
    const RGBQUAD quad{color.Blue, color.Green, color.Red, 0};
    std::memcpy(table + 4 * static_cast<size_t>(i), &quad, sizeof quad);
  }
}

}  // namespace

HGLOBAL AllocPackedDib(uint16_t bitCount, int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return nullptr;
  const uint32_t entries = ColorTableEntries(bitCount);
  const uint64_t imageSize = RowStride(bitCount, width) * static_cast<uint64_t>(height);
  const uint64_t blockSize = sizeof(BITMAPINFOHEADER) + 4 * uint64_t{entries} + imageSize;
  if (blockSize > kLargestBlock) return nullptr;

  HGLOBAL block = GlobalAlloc(GHND, static_cast<SIZE_T>(blockSize));
  if (block == nullptr) return nullptr;
  const BITMAPINFOHEADER header{
      .biSize = sizeof(BITMAPINFOHEADER),
      .biWidth = width,
      .biHeight = height,
      .biPlanes = 1,
      .biBitCount = bitCount,
      .biCompression = BI_RGB,
      .biSizeImage = static_cast<DWORD>(imageSize),
      .biXPelsPerMeter = kPixelsPerMetre,
      .biYPelsPerMeter = kPixelsPerMetre,
      .biClrUsed = entries,
      .biClrImportant = 0,
  };
  // A new movable block can always be locked.
  std::memcpy(GlobalLock(block), &header, sizeof header);
  GlobalUnlock(block);
  return block;
}

uint8_t* FindDibBits(BITMAPINFOHEADER* header) {
  uint32_t entries = header->biClrUsed;
  if (entries == 0) {
    switch (header->biBitCount) {
      case 1:
        entries = 2;
        break;
      case 4:
        entries = 16;
        break;
      case 8:
        entries = 256;
        break;
      default:
        break;
    }
  }
  return reinterpret_cast<uint8_t*>(header) + header->biSize + 4 * size_t{entries};
}

HGLOBAL PackIndexCanvas(const IndexCanvas& canvas, int32_t width, int32_t height,
                        const ColorMapObject& colors, int32_t transparentIndex) {
  const uint16_t bitCount = transparentIndex == -1 ? 8 : 32;
  qxplatform::OwnedGlobalBlock block(AllocPackedDib(bitCount, width, height));
  if (!block) return nullptr;

  auto* header = static_cast<BITMAPINFOHEADER*>(GlobalLock(block.get()));
  qxplatform::GlobalBlockLock lock(block.get());
  // The header alone describes the layout the fill follows.
  const auto stride = static_cast<size_t>(RowStride(header->biBitCount, header->biWidth));
  const auto columns = static_cast<size_t>(header->biWidth);
  const int32_t rows = header->biHeight;
  uint8_t* pixels = FindDibBits(header);
  // Canvas row y, counted from the top, is pixel row rows - 1 - y.
  auto destinationRow = [&](int32_t y) {
    return pixels + static_cast<size_t>(rows - 1 - y) * stride;
  };

  if (header->biBitCount == 8) {
    WriteColorTable(reinterpret_cast<uint8_t*>(header) + header->biSize, colors);
    for (int32_t y = 0; y < rows; ++y) {
      std::memcpy(destinationRow(y), canvas.rows[y], columns);
    }
  } else {
    const std::array<uint32_t, 256> words = BgraWords(colors, transparentIndex);
    for (int32_t y = 0; y < rows; ++y) {
      const uint8_t* source = canvas.rows[y];
      uint8_t* destination = destinationRow(y);
      for (size_t x = 0; x < columns; ++x) {
        std::memcpy(destination + 4 * x, &words[source[x]], 4);
      }
    }
  }
  lock.reset();
  return block.release();
}
