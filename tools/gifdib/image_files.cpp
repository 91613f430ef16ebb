#include "image_files.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>

#include "output_file.h"

namespace {

constexpr size_t kFileHeaderSize = 14;

constexpr uint64_t RowStride(uint16_t bitCount, int32_t width) {
  return 4 * ((uint64_t{bitCount} * static_cast<uint64_t>(width) + 31) / 32);
}

// Row `y` counted from the top; the block stores the bottom row first.
const uint8_t* RowFromTop(const PackedDib& dib, uint32_t y) {
  const auto rows = static_cast<uint32_t>(dib.header.biHeight);
  // cppcheck-suppress CastIntegerToAddressAtReturn ; a pointer plus an offset, not an integer
  return dib.block + dib.pixelOffset + size_t{rows - 1 - y} * dib.stride;
}

RGBQUAD ColorEntry(const PackedDib& dib, uint32_t index) {
  RGBQUAD quad{};
  if (index < dib.colorEntries) {
    std::memcpy(&quad, dib.block + dib.header.biSize + 4 * size_t{index}, sizeof quad);
  }
  return quad;
}

void PutLittleEndian(uint8_t* at, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

using FileWriter = bool (*)(std::FILE* file, const PackedDib& dib, std::string& error);

// BITMAPFILEHEADER: "BM", the file's size, two reserved words, the pixels' offset in the file;
// then the block exactly as the plug-in gave it.
bool WriteBmp(std::FILE* file, const PackedDib& dib, std::string& error) {
  const uint64_t fileSize = kFileHeaderSize + uint64_t{dib.blockSize};
  if (fileSize > std::numeric_limits<uint32_t>::max()) {
    error = "the bitmap is too large for a BMP file";
    return false;
  }
  std::array<uint8_t, kFileHeaderSize> head{'B', 'M'};
  PutLittleEndian(&head[2], static_cast<uint32_t>(fileSize), 4);
  PutLittleEndian(&head[10], static_cast<uint32_t>(kFileHeaderSize + dib.pixelOffset), 4);
  return std::fwrite(head.data(), 1, head.size(), file) == head.size() &&
         std::fwrite(dib.block, 1, dib.blockSize, file) == dib.blockSize;
}

// Everything libpng is given, worked out before libpng runs.
struct PngPlan {
  png_uint_32 width;
  png_uint_32 height;
  int colorType;
  std::array<png_color, 256> palette;
  int paletteSize;
};

PngPlan PlanPng(const PackedDib& dib) {
  PngPlan plan{};
  plan.width = static_cast<png_uint_32>(dib.header.biWidth);
  plan.height = static_cast<png_uint_32>(dib.header.biHeight);
  if (dib.header.biBitCount == 32) {
    plan.colorType = PNG_COLOR_TYPE_RGB_ALPHA;
    return plan;
  }
  plan.colorType = PNG_COLOR_TYPE_PALETTE;
  // The palette covers the highest index in use, so small colour tables give small files.
  uint8_t highest = 0;
  for (uint32_t y = 0; y < plan.height && highest != 255; ++y) {
    const uint8_t* row = RowFromTop(dib, y);
    highest = std::max(highest, *std::max_element(row, row + plan.width));
  }
  plan.paletteSize = highest + 1;
  for (int i = 0; i < plan.paletteSize; ++i) {
    const RGBQUAD quad = ColorEntry(dib, static_cast<uint32_t>(i));
    plan.palette[static_cast<size_t>(i)] = png_color{quad.rgbRed, quad.rgbGreen, quad.rgbBlue};
  }
  return plan;
}

struct PngErrorText {
  std::array<char, 200> text;
};

[[noreturn]] void OnPngError(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngErrorText*>(png_get_error_ptr(png));
  std::snprintf(sink->text.data(), sink->text.size(), "%s", message);
  png_longjmp(png, 1);
}

void OnPngWarning(png_structp, png_const_charp) {}

// The one place libpng may jump out of: it owns nothing with a destructor, and every libpng
// call happens here.
bool EncodePng(std::FILE* file, const PackedDib& dib, const PngPlan& plan, PngErrorText& sink) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, OnPngError, OnPngWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, plan.width, plan.height, 8, plan.colorType, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (plan.colorType == PNG_COLOR_TYPE_PALETTE) {
    png_set_PLTE(png, info, plan.palette.data(), plan.paletteSize);
  }
  png_write_info(png, info);
  if (plan.colorType == PNG_COLOR_TYPE_RGB_ALPHA) png_set_bgr(png);
  for (png_uint_32 y = 0; y < plan.height; ++y) png_write_row(png, RowFromTop(dib, y));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

bool WritePng(std::FILE* file, const PackedDib& dib, std::string& error) {
  const PngPlan plan = PlanPng(dib);
  PngErrorText sink{};
  if (EncodePng(file, dib, plan, sink)) return true;
  error = sink.text[0] != '\0' ? sink.text.data() : "libpng could not start";
  return false;
}

}  // namespace

bool ParsePackedDib(const uint8_t* block, size_t blockSize, PackedDib& dib, std::string& problem) {
  dib = PackedDib{};
  dib.block = block;
  dib.blockSize = blockSize;
  BITMAPINFOHEADER& header = dib.header;
  if (blockSize < sizeof header) {
    problem = "the block is smaller than a bitmap header";
    return false;
  }
  std::memcpy(&header, block, sizeof header);
  if (header.biSize < sizeof header || header.biSize > blockSize) {
    problem = "the header size is " + std::to_string(header.biSize);
    return false;
  }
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
  const uint64_t pixelOffset = uint64_t{header.biSize} + 4 * uint64_t{dib.colorEntries};
  const uint64_t stride = RowStride(header.biBitCount, header.biWidth);
  const auto rows = static_cast<uint64_t>(header.biHeight);
  if (pixelOffset > blockSize || (blockSize - pixelOffset) / stride < rows) {
    problem = "the pixels do not fit in the block of " + std::to_string(blockSize) + " bytes";
    return false;
  }
  dib.pixelOffset = static_cast<size_t>(pixelOffset);
  dib.stride = static_cast<size_t>(stride);
  return true;
}

ImageFormat FormatForName(std::string_view path) {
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
  if (writer == nullptr) {
    error = "cannot write " + path + ": the name must end in .bmp or .png";
    return false;
  }

  OutputFile file;
  std::string why;
  bool done = StartOutputFile(path, file, why);
  if (done && (!writer(file.stream, dib, why) || std::fflush(file.stream) != 0)) {
    // A failed stream write leaves errno; libpng's own complaints do not.
    if (std::ferror(file.stream) != 0) why = std::strerror(errno);
    AbandonOutputFile(file);
    done = false;
  }
  if (done) done = FinishOutputFile(file, why);
  if (!done) error = "cannot write " + path + ": " + (why.empty() ? "write failed" : why);
  return done;
}
