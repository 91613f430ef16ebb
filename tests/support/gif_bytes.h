// A small builder of GIF files byte by byte, well-formed or deliberately broken, so that each
// test shows the bytes it is about.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace giftest {

struct Rgb {
  uint8_t red;
  uint8_t green;
  uint8_t blue;
};

struct ImageSpec {
  uint16_t left = 0;
  uint16_t top = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  bool interlaced = false;
  std::vector<Rgb> localTable;  // empty: none
  std::vector<uint8_t> pixels;  // width x height indices, top row first
};

// The smallest power-of-two table size, at least 2, that holds `count` entries.
int TableSizeFor(size_t count);

// Raw LZW data for `indices` (minimum code size 8): the code-size byte, data sub-blocks and the
// block terminator.
std::vector<uint8_t> LzwImageData(const std::vector<uint8_t>& indices);

struct GifBytes {
  std::vector<uint8_t> bytes;

  GifBytes& Header(std::string_view signature = "GIF89a");
  // Logical screen descriptor, then the global table when one is given.
  GifBytes& Screen(uint16_t width, uint16_t height, uint8_t background,
                   const std::vector<Rgb>& globalTable = {});
  // A four-byte Graphic Control Extension.
  GifBytes& ControlExtension(bool transparent, uint8_t transparentIndex);
  GifBytes& Extension(uint8_t label, const std::vector<std::vector<uint8_t>>& subBlocks);
  // Descriptor, local table and pixel data; the pixels are stored in interlaced order when asked.
  GifBytes& Image(const ImageSpec& image);
  // Descriptor and local table only.
  GifBytes& ImageDescriptor(const ImageSpec& image);
  GifBytes& Raw(const std::vector<uint8_t>& raw);
  GifBytes& Trailer();
};

// A screen of `width` x `height` with a four-colour global table and one full-screen image.
GifBytes SingleImageGif(uint16_t width, uint16_t height, const std::vector<uint8_t>& pixels);

// `count` indices 0, 1, ..., modulo - 1, 0, 1, ...
std::vector<uint8_t> Ramp(size_t count, int modulo);

// Four distinct colours used by most fixtures.
std::vector<Rgb> FourColours();

}  // namespace giftest
