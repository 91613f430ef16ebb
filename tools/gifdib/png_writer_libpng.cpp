/*
 * Encodes a packed bitmap as a PNG on an open stream. WritePng has PlanPng turn the header and
 * palette into plain values, then EncodePng makes the libpng calls with them. An error inside
 * libpng reaches OnPngError, which saves the message and jumps back into EncodePng to clean up,
 * and WritePng hands the message on.
 */
#include <png.h>

#include <csetjmp>

#include "png_writer.h"

namespace {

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
  // The casts rely on a positive width and height: -1 would become 4294967295.
  plan.width = static_cast<png_uint_32>(dib.header.biWidth);
  plan.height = static_cast<png_uint_32>(dib.header.biHeight);
  if (dib.header.biBitCount == 32) {
    plan.colorType = PNG_COLOR_TYPE_RGB_ALPHA;
    return plan;
  }
  plan.colorType = PNG_COLOR_TYPE_PALETTE;
  const UsedPalette used = PaletteInUse(dib);
  plan.paletteSize = static_cast<int>(used.size);
  for (uint32_t i = 0; i < used.size; ++i) {
    const RGBQUAD& quad = used.colors[i];
    plan.palette[i] = png_color{quad.rgbRed, quad.rgbGreen, quad.rgbBlue};
  }
  return plan;
}

struct PngErrorText {
  std::array<char, 200> text;
};

[[noreturn]] void OnPngError(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngErrorText*>(png_get_error_ptr(png));
  // Copied before the jump, as cleanup destroys the png struct; a longer message is cut to 199
  // characters.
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
  // An error in a later call returns here with 1. png and info are not changed between here and
  // their destruction, so both are still valid after the jump.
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
  // The 32-bit rows store blue first; palette colours were already reordered by PlanPng.
  if (plan.colorType == PNG_COLOR_TYPE_RGB_ALPHA) png_set_bgr(png);
  for (png_uint_32 y = 0; y < plan.height; ++y) png_write_row(png, RowFromTop(dib, y));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

bool WritePng(std::FILE* file, const PackedDib& dib, std::string& error) {
  const PngPlan plan = PlanPng(dib);
  PngErrorText sink{};
  if (EncodePng(file, dib, plan, sink)) return true;
  // The sink starts zeroed, so it stays empty when a create call returns null without reporting an
  // error.
  error = sink.text[0] != '\0' ? sink.text.data() : "libpng could not start";
  return false;
}
