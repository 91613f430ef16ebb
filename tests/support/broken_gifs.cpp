/*
 * Builds damaged GIFs in memory and pairs each with the failure and the image number a read should
 * report. Many cases take one good file and cut it short or overwrite bytes at a fixed offset;
 * others are assembled with GifBytes because the damage needs another layout. The offsets hold
 * only while the good file keeps its shape, so a change to its colour table size moves the patch
 * points behind it.
 */
#include "support/broken_gifs.h"

#include <algorithm>

namespace giftest {

namespace {

// The image fills the 4 by 2 screen exactly, so moving it by one pixel either way pushes it over
// an edge. The two patches that set its left or top to 1 depend on this.
std::vector<uint8_t> Good() { return SingleImageGif(4, 2, Ramp(8, 4)).bytes; }
// Offsets in Good(): header 0-5, screen 6-12, global table 13-24, image descriptor 25-34,
// LZW code size 35, data from 36.
constexpr size_t kDescriptorStart = 25;

// The length must be below the good file's size, since resize would otherwise pad with zeros. A
// length of 31 keeps six of the descriptor's ten bytes.
std::vector<uint8_t> Truncated(size_t length) {
  std::vector<uint8_t> bytes = Good();
  bytes.resize(length);
  return bytes;
}

// Overwrites in place and never grows the file, so offset plus the number of values must stay
// within it. Multi-byte GIF fields are little-endian; patching only the low byte is enough for
// small values.
std::vector<uint8_t> Patched(size_t offset, std::vector<uint8_t> values) {
  std::vector<uint8_t> bytes = Good();
  std::copy(values.begin(), values.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
  return bytes;
}

// The first image is sound, so a reader gets past it and the failure belongs to image 2.
std::vector<uint8_t> WithSecondImage(const ImageSpec& second) {
  GifBytes gif;
  gif.Header().Screen(4, 2, 0, FourColours());
  gif.Image({.width = 4, .height = 2, .pixels = Ramp(8, 4)}).Image(second).Trailer();
  return gif.bytes;
}

// Image data whose first code after the clear code is far beyond the table.
const std::vector<uint8_t> kCorruptLzw{8, 3, 0x00, 0xFF, 0x03, 0};

// Code size 8 makes the first codes 9 bits wide, read from the low bit up. The bytes 00 FF 03 give
// 256, the clear code, then 511, while only codes up to 257 are defined at that point.
std::vector<uint8_t> CorruptLzw() {
  GifBytes gif;
  gif.Header().Screen(4, 1, 0, FourColours());
  gif.ImageDescriptor({.width = 4, .height = 1}).Raw(kCorruptLzw).Trailer();
  return gif.bytes;
}

}  // namespace

// The last value of a row is 0 when the failure comes before any image or concerns colour tables,
// and otherwise the number, from 1, of the last image reached. EndsBeforeTheTrailer therefore
// expects 1 although its image is whole.
std::vector<BrokenGif> BrokenGifs() {
  return {
      BrokenGif{"EmptyFile", std::vector<uint8_t>{}, ImportFailure::kHeaderUnreadable, 0},
      BrokenGif{"NotAGif", Patched(0, {'P', 'N', 'G'}), ImportFailure::kNotAGif, 0},
      BrokenGif{"ShortHeader", Truncated(4), ImportFailure::kHeaderUnreadable, 0},
      BrokenGif{"ShortScreenDescriptor", Truncated(10), ImportFailure::kHeaderUnreadable, 0},
      BrokenGif{"ShortGlobalTable", Truncated(20), ImportFailure::kHeaderUnreadable, 0},
      BrokenGif{"ZeroWidth", Patched(6, {0, 0}), ImportFailure::kZeroScreen, 0},
      BrokenGif{"ZeroHeight", Patched(8, {0, 0}), ImportFailure::kZeroScreen, 0},
      BrokenGif{"StrayByteWhereABlockStarts", Patched(kDescriptorStart, {0x00}),
                ImportFailure::kNotARecord, 0},
      BrokenGif{"EndsBeforeTheTrailer", Truncated(Good().size() - 1),
                ImportFailure::kEndsBeforeTrailer, 1},
      BrokenGif{"StrayByteBeforeTheTrailer",
                [] {
                  std::vector<uint8_t> bytes = Good();
                  // Goes in just before the trailer, the file's last byte. 0x42 starts neither an
                  // image, an extension nor the trailer.
                  bytes.insert(bytes.end() - 1, 0x42);
                  return bytes;
                }(),
                ImportFailure::kNotARecord, 1},
      BrokenGif{"ShortImageDescriptor", Truncated(kDescriptorStart + 6),
                ImportFailure::kImageDescriptorUnreadable, 1},
      BrokenGif{"ShortLocalTable",
                [] {
                  GifBytes gif;
                  gif.Header().Screen(1, 1, 0, FourColours());
                  gif.ImageDescriptor({.width = 1, .height = 1, .localTable = FourColours()});
                  // Four colours take 12 bytes, and the local table is the last thing written, so
                  // 10 of them remain.
                  gif.bytes.resize(gif.bytes.size() - 2);
                  return gif.bytes;
                }(),
                ImportFailure::kImageDescriptorUnreadable, 1},
      BrokenGif{"CodeSizeAboveEight", Patched(kDescriptorStart + 10, {9}),
                ImportFailure::kImageDescriptorUnreadable, 1},
      BrokenGif{"ImageDataEndsEarly", Truncated(kDescriptorStart + 13),
                ImportFailure::kImageDataEndsEarly, 1},
      BrokenGif{"CorruptImageData", CorruptLzw(), ImportFailure::kImageDataCorrupt, 1},
      BrokenGif{"ImageOnePixelTooWide", Patched(kDescriptorStart + 1, {1}),
                ImportFailure::kImageTooWide, 1},
      BrokenGif{"ImageOnePixelTooHigh", Patched(kDescriptorStart + 3, {1}),
                ImportFailure::kImageTooHigh, 1},
      BrokenGif{"SecondImageBeyondScreen",
                WithSecondImage({.left = 1, .width = 4, .height = 1, .pixels = Ramp(4, 4)}),
                ImportFailure::kImageTooWide, 2},
      BrokenGif{"SecondImageCorrupt",
                [] {
                  GifBytes gif;
                  gif.Header().Screen(4, 2, 0, FourColours());
                  gif.Image({.width = 4, .height = 2, .pixels = Ramp(8, 4)});
                  // Raw supplies the code size and data itself, which is why ImageDescriptor is
                  // used here rather than Image.
                  gif.ImageDescriptor({.width = 4, .height = 1}).Raw(kCorruptLzw).Trailer();
                  return gif.bytes;
                }(),
                ImportFailure::kImageDataCorrupt, 2},
      BrokenGif{"SecondImageEndsEarly",
                [] {
                  std::vector<uint8_t> bytes =
                      WithSecondImage({.width = 4, .height = 1, .pixels = Ramp(4, 4)});
                  // Removes the trailer, the zero-length block that closes the image data, and two
                  // bytes before that, so the file stops inside the second image's data.
                  bytes.resize(bytes.size() - 4);
                  return bytes;
                }(),
                ImportFailure::kImageDataEndsEarly, 2},
      BrokenGif{"ExtensionCutShort",
                [] {
                  GifBytes gif;
                  // A comment extension whose sub-block announces 5 bytes but holds one.
                  gif.Header().Screen(1, 1, 0, FourColours()).Raw({0x21, 0xFE, 5, 'a'});
                  return gif.bytes;
                }(),
                ImportFailure::kExtensionUnreadable, 0},
      BrokenGif{"NoColourTableAtAll",
                [] {
                  GifBytes gif;
                  // Screen gets no colours and the image below brings none, so its pixel has no
                  // table to refer to.
                  gif.Header().Screen(1, 1, 0);
                  gif.Image({.width = 1, .height = 1, .pixels = {0}}).Trailer();
                  return gif.bytes;
                }(),
                ImportFailure::kNoColourTable, 0},
      BrokenGif{"NoImageAndNoGlobalTable",
                [] {
                  GifBytes gif;
                  // With no image either, the missing global table alone must cause the failure.
                  gif.Header().Screen(1, 1, 0).Trailer();
                  return gif.bytes;
                }(),
                ImportFailure::kNoColourTable, 0},
  };
}

}  // namespace giftest
