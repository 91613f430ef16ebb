/*
 * Builds GIF files by appending bytes to one growing vector. Each builder method writes its block
 * at the end and returns the same object, so the order of the calls is the order in the file, and
 * nothing checks that it makes a valid GIF. Image ties the helpers together: it writes the
 * descriptor, puts the rows in stored order, packs them as LZW codes and splits the result into
 * sub-blocks. Screen and ImageDescriptor take the size field from TableBits, which also sets the
 * padded length of the table that follows.
 */
#include "support/gif_bytes.h"

#include <array>

namespace giftest {

namespace {

void PutWord(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value & 0xFF));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

// Counts of 0, 1 and 2 all give 1 bit, and 5 gives 3, for a table of 8. GIF stores bits - 1 in
// three bits, so a count above 256 does not fit the field.
int TableBits(size_t count) {
  int bits = 1;
  while ((size_t{1} << bits) < count) ++bits;
  return bits;
}

// Pads with black up to the declared power of two, because a reader takes that many entries
// whatever was given: 3 colours become 4 entries, 12 bytes.
void PutTable(std::vector<uint8_t>& out, const std::vector<Rgb>& table) {
  const int size = TableSizeFor(table.size());
  for (int i = 0; i < size; ++i) {
    const Rgb colour = i < static_cast<int>(table.size()) ? table[static_cast<size_t>(i)] : Rgb{};
    out.insert(out.end(), {colour.red, colour.green, colour.blue});
  }
}

// Each length has to fit in one byte, so 600 bytes go out as blocks of 255, 255 and 90. Empty data
// leaves just the terminator.
void PutSubBlocks(std::vector<uint8_t>& out, const std::vector<uint8_t>& data) {
  for (size_t at = 0; at < data.size(); at += 255) {
    const size_t length = std::min<size_t>(255, data.size() - at);
    out.push_back(static_cast<uint8_t>(length));
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
               data.begin() + static_cast<std::ptrdiff_t>(at + length));
  }
  out.push_back(0);
}

// For 10 rows the interlaced order is 0, 8, 4, 2, 6, 1, 3, 5, 7, 9. That path reads width x height
// pixels without checking that they are there.
std::vector<uint8_t> StoredRowOrder(const ImageSpec& image) {
  if (!image.interlaced) return image.pixels;
  constexpr std::array<std::array<int, 2>, 4> kPasses{{{0, 8}, {4, 8}, {2, 4}, {1, 2}}};
  std::vector<uint8_t> stored;
  for (const auto& [first, step] : kPasses) {
    for (int row = first; row < image.height; row += step) {
      const auto start = image.pixels.begin() + static_cast<std::ptrdiff_t>(row) * image.width;
      stored.insert(stored.end(), start, start + image.width);
    }
  }
  return stored;
}

}  // namespace

int TableSizeFor(size_t count) { return 1 << TableBits(count); }

std::vector<uint8_t> LzwImageData(const std::vector<uint8_t>& indices) {
  // Only literal codes, each run of them after a clear code short enough that the code width
  // stays at 9 bits in every decoder.
  constexpr uint32_t kClear = 256;
  constexpr uint32_t kEnd = 257;
  // A decoder adds an entry for each literal but the first after a clear code, from 258 on. 254
  // literals therefore end at entry 510, short of the point where codes grow to 10 bits.
  constexpr size_t kLiteralsPerClear = 254;
  std::vector<uint8_t> packed;
  uint32_t bitBuffer = 0;
  int bitCount = 0;
  // Codes go in lowest bit first. The clear code 256 emits 0x00 and leaves a 1 in the buffer; a
  // literal 5 then makes 1 | 5 << 1 = 11, emitting 0x0B with 2 bits left over.
  auto putCode = [&](uint32_t code) {
    bitBuffer |= code << bitCount;
    bitCount += 9;
    while (bitCount >= 8) {
      packed.push_back(static_cast<uint8_t>(bitBuffer & 0xFF));
      bitBuffer >>= 8;
      bitCount -= 8;
    }
  };
  for (size_t i = 0; i < indices.size(); ++i) {
    if (i % kLiteralsPerClear == 0) putCode(kClear);
    putCode(indices[i]);
  }
  if (indices.empty()) putCode(kClear);
  putCode(kEnd);
  // The last code rarely ends on a byte boundary; the spare high bits stay zero.
  if (bitCount > 0) packed.push_back(static_cast<uint8_t>(bitBuffer & 0xFF));

  std::vector<uint8_t> data{8};
  PutSubBlocks(data, packed);
  return data;
}

GifBytes& GifBytes::Header(std::string_view signature) {
  for (const char letter : signature) bytes.push_back(static_cast<uint8_t>(letter));
  return *this;
}

GifBytes& GifBytes::Screen(uint16_t width, uint16_t height, uint8_t background,
                           const std::vector<Rgb>& globalTable) {
  PutWord(bytes, width);
  PutWord(bytes, height);
  const bool hasTable = !globalTable.empty();
  const int bits = hasTable ? TableBits(globalTable.size()) : 1;
  // Bit 7 marks a table and the low three bits hold its size, so four colours give 0x80 | 0x70 | 1
  // = 0xF1.
  bytes.push_back(static_cast<uint8_t>((hasTable ? 0x80 : 0) | 0x70 | (bits - 1)));
  bytes.push_back(background);
  bytes.push_back(0);  // pixel aspect ratio
  if (hasTable) PutTable(bytes, globalTable);
  return *this;
}

GifBytes& GifBytes::ControlExtension(bool transparent, uint8_t transparentIndex) {
  return Extension(0xF9,
                   {{static_cast<uint8_t>(transparent ? 0x01 : 0x00), 0, 0, transparentIndex}});
}

// Lengths are not checked. An empty sub-block writes a zero byte, which a reader takes for the
// terminator.
GifBytes& GifBytes::Extension(uint8_t label, const std::vector<std::vector<uint8_t>>& subBlocks) {
  bytes.push_back(0x21);
  bytes.push_back(label);
  for (const auto& block : subBlocks) {
    bytes.push_back(static_cast<uint8_t>(block.size()));
    bytes.insert(bytes.end(), block.begin(), block.end());
  }
  bytes.push_back(0);
  return *this;
}

GifBytes& GifBytes::ImageDescriptor(const ImageSpec& image) {
  bytes.push_back(0x2C);
  PutWord(bytes, image.left);
  PutWord(bytes, image.top);
  PutWord(bytes, image.width);
  PutWord(bytes, image.height);
  const bool hasTable = !image.localTable.empty();
  const int bits = hasTable ? TableBits(image.localTable.size()) : 1;
  bytes.push_back(static_cast<uint8_t>((hasTable ? 0x80 : 0) | (image.interlaced ? 0x40 : 0) |
                                       (hasTable ? bits - 1 : 0)));
  if (hasTable) PutTable(bytes, image.localTable);
  return *this;
}

GifBytes& GifBytes::Image(const ImageSpec& image) {
  ImageDescriptor(image);
  // The pixel count is not compared with the descriptor, so a non-interlaced image can be given
  // too few or too many indices.
  return Raw(LzwImageData(StoredRowOrder(image)));
}

GifBytes& GifBytes::Raw(const std::vector<uint8_t>& raw) {
  bytes.insert(bytes.end(), raw.begin(), raw.end());
  return *this;
}

GifBytes& GifBytes::Trailer() {
  bytes.push_back(0x3B);
  return *this;
}

std::vector<uint8_t> Ramp(size_t count, int modulo) {
  std::vector<uint8_t> pixels(count);
  for (size_t i = 0; i < count; ++i)
    pixels[i] = static_cast<uint8_t>(i % static_cast<size_t>(modulo));
  return pixels;
}

std::vector<Rgb> FourColours() {
  return {{0x10, 0x20, 0x30}, {0xFF, 0x00, 0x00}, {0x00, 0xFF, 0x00}, {0x00, 0x00, 0xFF}};
}

GifBytes SingleImageGif(uint16_t width, uint16_t height, const std::vector<uint8_t>& pixels) {
  GifBytes gif;
  gif.Header().Screen(width, height, 0, FourColours());
  gif.Image({.width = width, .height = height, .pixels = pixels}).Trailer();
  return gif;
}

}  // namespace giftest
