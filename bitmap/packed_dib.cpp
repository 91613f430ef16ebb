#include "bitmap/packed_dib.h"

#include <array>
#include <cstring>
#include <limits>
#include <span>

#include "bitmap/little_endian.h"
#include "qxplatform/global_block.h"

namespace {

static_assert(sizeof(BITMAPINFOHEADER) == 40 && sizeof(RGBQUAD) == 4);

// About 75 pixels per inch; hosts are told 72 separately.
constexpr int32_t kPixelsPerMetre = 2953;
constexpr uint64_t kLargestBlock = std::numeric_limits<uint32_t>::max();

constexpr uint32_t ColorTableEntries(uint16_t bitCount) {
  return bitCount <= 8 ? uint32_t{1} << bitCount : 0;
}

constexpr uint32_t kOpaque = 0xFF000000;
static_assert(sizeof(GifColorType) == 3);

// Writes blue, green and red of each colour table entry to `out` as the low three bytes of a
// little-endian word, as an RGBQUAD or a BGRA pixel holds them, the high byte 0, whatever the
// host's byte order.
void PutColorWords(const ColorMapObject& colors, uint8_t* out) {
  const size_t count = static_cast<size_t>(colors.ColorCount);
  const auto* rgb = reinterpret_cast<const uint8_t*>(colors.Colors);
  // One 4-byte load per entry: red, green, blue and the next entry's red, byte-swapped to the
  // next red, blue, green, red, which the shift drops. The last entry has no next one.
  for (size_t i = 0; i + 1 < count; ++i) {
    uint32_t word;
    std::memcpy(&word, rgb + 3 * i, sizeof word);
    word = LittleEndian(__builtin_bswap32(LittleEndian(word)) >> 8);
    std::memcpy(out + 4 * i, &word, sizeof word);
  }
  const GifColorType& last = colors.Colors[count - 1];
  const uint32_t word =
      LittleEndian(uint32_t{last.Blue} | uint32_t{last.Green} << 8 | uint32_t{last.Red} << 16);
  std::memcpy(out + 4 * (count - 1), &word, sizeof word);
}

// Ready BGRA pixels for every index a canvas byte can hold, alpha folded in, each word the
// pixel's four bytes as the block holds them. Indices past the colour table are black.
std::array<uint32_t, 256> BgraWords(const ColorMapObject& colors, int32_t transparentIndex) {
  std::array<uint32_t, 256> words{};
  PutColorWords(colors, reinterpret_cast<uint8_t*>(words.data()));
  constexpr uint32_t opaque = LittleEndian(kOpaque);
  for (uint32_t& word : words) word |= opaque;
  words[static_cast<size_t>(transparentIndex)] &= ~opaque;
  return words;
}

constexpr uint64_t ImageSize(uint16_t bitCount, int32_t width, int32_t height) {
  return RowStride(bitCount, width) * static_cast<uint64_t>(height);
}

constexpr uint64_t BlockSize(uint16_t bitCount, int32_t width, int32_t height) {
  return sizeof(BITMAPINFOHEADER) + 4 * uint64_t{ColorTableEntries(bitCount)} +
         ImageSize(bitCount, width, height);
}

// Looks up each index of `source` in `words` and writes the pixels to `destination`. Eight
// pixels a step: one load of their indices and two 16-byte stores, which keeps the loop at the
// speed of the memory it writes.
void PutBgraRow(const std::array<uint32_t, 256>& words, std::span<const uint8_t> source,
                uint8_t* destination) {
  constexpr size_t kStep = 8;
  size_t x = 0;
  for (; x + kStep <= source.size(); x += kStep) {
    uint64_t indices;
    std::memcpy(&indices, source.data() + x, sizeof indices);
    indices = LittleEndian(indices);  // the first pixel's index in the low byte
    std::array<uint32_t, kStep> pixels{};
    for (size_t i = 0; i < kStep; ++i) pixels[i] = words[(indices >> (8 * i)) & 0xFF];
    std::memcpy(destination + 4 * x, pixels.data(), sizeof pixels);
  }
  for (; x < source.size(); ++x) std::memcpy(destination + 4 * x, &words[source[x]], 4);
}

}  // namespace

uint64_t PackedDibBytes(uint16_t bitCount, int32_t width, int32_t height) {
  return BlockSize(bitCount, width, height);
}

bool PackedDibFits(uint16_t bitCount, int32_t width, int32_t height) {
  return width > 0 && height > 0 && BlockSize(bitCount, width, height) <= kLargestBlock;
}

HGLOBAL AllocPackedDib(uint16_t bitCount, int32_t width, int32_t height) {
  if (!PackedDibFits(bitCount, width, height)) return nullptr;
  const uint32_t entries = ColorTableEntries(bitCount);
  const uint64_t imageSize = ImageSize(bitCount, width, height);
  const uint64_t blockSize = BlockSize(bitCount, width, height);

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
  const qxplatform::GlobalBlockLock lock(block);
  StoreDibHeader(header, lock.address);
  return block;
}

uint8_t* FindDibBits(BITMAPINFOHEADER* start) {
  const BITMAPINFOHEADER header = LoadDibHeader(start);
  uint32_t entries = header.biClrUsed;
  if (entries == 0) {
    switch (header.biBitCount) {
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
  return reinterpret_cast<uint8_t*>(start) + header.biSize + 4 * size_t{entries};
}

HGLOBAL PackIndexCanvas(const IndexCanvas& canvas, int32_t width, int32_t height,
                        const ColorMapObject& colors, int32_t transparentIndex) {
  const uint16_t bitCount = PackedBitCount(transparentIndex);
  qxplatform::OwnedGlobalBlock block(AllocPackedDib(bitCount, width, height));
  if (!block) return nullptr;

  const qxplatform::GlobalBlockLock lock(block.get());
  auto* start = lock.As<BITMAPINFOHEADER>();
  // The header alone describes the layout the fill follows.
  const BITMAPINFOHEADER header = LoadDibHeader(start);
  const auto stride = static_cast<size_t>(RowStride(header.biBitCount, header.biWidth));
  const auto columns = static_cast<size_t>(header.biWidth);
  const int32_t rows = header.biHeight;
  uint8_t* pixels = FindDibBits(start);
  // Canvas row y, counted from the top, is pixel row rows - 1 - y.
  auto destinationRow = [&](int32_t y) {
    return pixels + static_cast<size_t>(rows - 1 - y) * stride;
  };

  if (header.biBitCount == 8) {
    // Entries past the file's colours stay as the zero-filled block has them: black.
    PutColorWords(colors, reinterpret_cast<uint8_t*>(start) + header.biSize);
    for (int32_t y = 0; y < rows; ++y) {
      std::memcpy(destinationRow(y), canvas.rows[y], columns);
    }
  } else {
    const std::array<uint32_t, 256> words = BgraWords(colors, transparentIndex);
    for (int32_t y = 0; y < rows; ++y) {
      PutBgraRow(words, std::span(canvas.rows[y], columns), destinationRow(y));
    }
  }
  return block.release();  // unlocked as `lock` ends
}
