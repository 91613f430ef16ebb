/*
 * Checks a packed bitmap and writes it out as BMP or PNG. ParsePackedDib has to succeed first: it
 * works out the pixel offset and stride that the row, palette and BMP code then use without
 * checking again. A PackedDib points into the caller's block, which must outlive it.
 * WriteImageFile picks a writer by format and runs it between starting the output file and
 * finishing or abandoning it.
 */
#include "image_files.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "bitmap/little_endian.h"
#include "bitmap/packed_dib.h"
#include "output_file.h"
#include "png_writer.h"

namespace {

constexpr size_t kFileHeaderSize = 14;

// Writes the low byte first whatever the host's byte order: 1078 in four bytes is 36 04 00 00 in
// hexadecimal.
void PutLittleEndian(uint8_t* at, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

using FileWriter = bool (*)(std::FILE* file, const PackedDib& dib, std::string& error);

// BITMAPFILEHEADER: "BM", the file's size, two reserved words, the pixels' offset in the file;
// then the block exactly as the plug-in gave it.
bool WriteBmp(std::FILE* file, const PackedDib& dib, std::string& error) {
  // Added in 64 bits so that the sum cannot wrap before it is compared with the 32-bit size field.
  const uint64_t fileSize = kFileHeaderSize + uint64_t{dib.blockSize};
  if (fileSize > std::numeric_limits<uint32_t>::max()) {
    error = "the bitmap is too large for a BMP file";
    return false;
  }
  std::array<uint8_t, kFileHeaderSize> head{'B', 'M'};
  PutLittleEndian(&head[2], static_cast<uint32_t>(fileSize), 4);
  // A 40-byte header and 256 colours put the pixels at 40 + 1024 = 1064 in the block, so 1078 in
  // the file.
  PutLittleEndian(&head[10], static_cast<uint32_t>(kFileHeaderSize + dib.pixelOffset), 4);
  return std::fwrite(head.data(), 1, head.size(), file) == head.size() &&
         std::fwrite(dib.block, 1, dib.blockSize, file) == dib.blockSize;
}

}  // namespace

// Rows are stored bottom first: of 3 rows with a stride of 8, y = 0 lies 16 bytes past the pixel
// offset. y must be below the height, or the subtraction wraps.
const uint8_t* RowFromTop(const PackedDib& dib, uint32_t y) {
  const auto rows = static_cast<uint32_t>(dib.header.biHeight);
  // cppcheck-suppress CastIntegerToAddressAtReturn ; a pointer plus an offset, not an integer
  return dib.block + dib.pixelOffset + size_t{rows - 1 - y} * dib.stride;
}

// An index past the colour table is black, as the table's missing entries would be.
UsedPalette PaletteInUse(const PackedDib& dib) {
  const auto width = static_cast<uint32_t>(dib.header.biWidth);
  const auto height = static_cast<uint32_t>(dib.header.biHeight);
  uint8_t highest = 0;
  // Takes one byte as one pixel, so it suits 8-bit bitmaps. The search can stop at 255, the
  // highest possible index.
  for (uint32_t y = 0; y < height && highest != 255; ++y) {
    const uint8_t* row = RowFromTop(dib, y);
    // Covers the width alone; padding bytes at the row's end are not indices.
    highest = std::max(highest, *std::max_element(row, row + width));
  }
  // Zeroed first, so entries beyond the table stay black. A highest index of 5 with 4 colours
  // gives size 6, with entries 4 and 5 black.
  UsedPalette used{};
  used.size = uint32_t{highest} + 1;
  for (uint32_t i = 0; i < used.size && i < dib.colorEntries; ++i) {
    std::memcpy(&used.colors[i], dib.block + dib.header.biSize + 4 * size_t{i}, sizeof(RGBQUAD));
  }
  return used;
}

bool ParsePackedDib(const uint8_t* block, size_t blockSize, PackedDib& dib, std::string& problem) {
  dib = PackedDib{};
  dib.block = block;
  dib.blockSize = blockSize;
  BITMAPINFOHEADER& header = dib.header;
  // Comes before the header is loaded, so that a short block is not read past its end.
  if (blockSize < sizeof header) {
    problem = "the block is smaller than a bitmap header";
    return false;
  }
  header = LoadDibHeader(block);
  if (header.biSize < sizeof header || header.biSize > blockSize) {
    problem = "the header size is " + std::to_string(header.biSize);
    return false;
  }
  // A negative height marks a top-down bitmap, which RowFromTop could not address.
  if (header.biWidth <= 0 || header.biHeight <= 0) {
    problem = "the bitmap is " + std::to_string(header.biWidth) + " x " +
              std::to_string(header.biHeight) + " (only bottom-up bitmaps are supported)";
    return false;
  }
  if (header.biPlanes != 1 || header.biCompression != BI_RGB ||
      (header.biBitCount != 8 && header.biBitCount != 32)) {
    problem = "only uncompressed bitmaps of 8 or 32 bits per pixel are supported";
    return false;
  }
  // A zero count means the full table for the bit depth, as for any packed bitmap.
  dib.colorEntries = header.biClrUsed;
  if (dib.colorEntries == 0 && header.biBitCount == 8) dib.colorEntries = 256;
  if (header.biBitCount == 8 && dib.colorEntries > 256) {
    problem = "the colour table has " + std::to_string(dib.colorEntries) + " entries";
    return false;
  }
  // The header's 32-bit counts could overflow 32-bit arithmetic here. This also bounds the colour
  // count of 32-bit bitmaps, through the check below.
  const uint64_t pixelOffset = uint64_t{header.biSize} + 4 * uint64_t{dib.colorEntries};
  const uint64_t stride = RowStride(header.biBitCount, header.biWidth);
  const auto rows = static_cast<uint64_t>(header.biHeight);
  // Dividing avoids a product that could overflow, and the first test keeps the subtraction from
  // wrapping. With an offset of 1064 and 3 rows of 12 bytes, a block of 1100 just fits; 1099
  // leaves room for 2 rows and is refused.
  if (pixelOffset > blockSize || (blockSize - pixelOffset) / stride < rows) {
    problem = "the pixels do not fit in the block of " + std::to_string(blockSize) + " bytes";
    return false;
  }
  dib.pixelOffset = static_cast<size_t>(pixelOffset);
  dib.stride = static_cast<size_t>(stride);
  return true;
}

ImageFormat FormatForName(std::string_view path) {
  // Lowers the path's letters but not the ending's, so endings must be given in lower case;
  // "photo.PNG" matches ".png".
  auto endsWith = [path](std::string_view ending) {
    if (path.size() < ending.size()) return false;
    return std::equal(ending.begin(), ending.end(), path.end() - ending.size(), [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) == b;
    });
  };
  if (endsWith(".bmp")) return ImageFormat::kBmp;
  if (endsWith(".png")) return ImageFormat::kPng;
  return ImageFormat::kUnknown;
}

bool WriteImageFile(const std::string& path, ImageFormat format, const PackedDib& dib,
                    std::string& error) {
  FileWriter writer = nullptr;
  if (format == ImageFormat::kBmp) writer = WriteBmp;
  if (format == ImageFormat::kPng) writer = WritePng;
  // An unknown format is turned away before any output file is started.
  if (writer == nullptr) {
    error = "cannot write " + path + ": the name must end in .bmp or .png";
    return false;
  }

  OutputFile file;
  std::string why;
  bool done = StartOutputFile(path, file, why);
  // A small image may sit entirely in the stream's buffer, so a full disk can show up only at the
  // flush. Flushing here means the file can still be abandoned.
  if (done && (!writer(file.stream, dib, why) || std::fflush(file.stream) != 0)) {
    // A failed stream write leaves errno; the encoder's own complaints do not.
    if (std::ferror(file.stream) != 0) why = std::strerror(errno);
    AbandonOutputFile(file);
    done = false;
  }
  if (done) done = FinishOutputFile(file, why);
  // A writer may fail without giving a reason, as WriteBmp does on a short write; the general text
  // fills in when none was found.
  if (!done) error = "cannot write " + path + ": " + (why.empty() ? "write failed" : why);
  return done;
}
