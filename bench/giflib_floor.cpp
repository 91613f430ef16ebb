/*
 * Both public reads run one loop over the file's records and differ only in whether the first
 * image is then expanded to BGRA. The caller owns the buffers, which grow but never shrink here,
 * so the result counts what this read needed, not what they hold. A giflib error while reading or
 * a failed allocation ends the read with 0.
 */
#include "bench/giflib_floor.h"

#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace qxbench {
namespace {

struct DecoderCloser {
  void operator()(GifFileType* decoder) const {
    int error = 0;
    DGifCloseFile(decoder, &error);
  }
};

// Skips an extension's sub-blocks.
bool SkipExtension(GifFileType* decoder) {
  int label = 0;
  GifByteType* subBlock = nullptr;
  if (DGifGetExtension(decoder, &label, &subBlock) == GIF_ERROR) return false;
  // giflib gives a null sub-block at the extension's terminator, so running to null leaves the
  // file at the next record.
  while (subBlock != nullptr) {
    if (DGifGetExtensionNext(decoder, &subBlock) == GIF_ERROR) return false;
  }
  return true;
}

// Growing replaces the block without copying, so earlier contents and pointers are lost. A failed
// malloc leaves size 0, and the next call tries again.
uint8_t* Reserve(FloorBuffer& buffer, size_t size) {
  if (buffer.size < size) {
    buffer.bytes.reset(static_cast<uint8_t*>(std::malloc(size)));
    buffer.size = buffer.bytes ? size : 0;
  }
  return buffer.bytes.get();
}

// Expands the `pixels` indices of `image` into BGRA through the colours of `colours` (the
// image's own or the screen's); indices past the map are black. Every entry is opaque: what the
// table holds does not change what the expansion costs.
uint8_t* ExpandToBgra(const uint8_t* image, size_t pixels, const ColorMapObject* colours,
                      FloorBuffer& bgra) {
  std::array<uint32_t, 256> table{};
  const int count = colours != nullptr ? std::min(colours->ColorCount, 256) : 0;
  for (int index = 0; index < count; ++index) {
    const GifColorType colour = colours->Colors[index];
    // Blue takes the low byte: red 0x11, green 0x22 and blue 0x33 make 0xFF112233, which a
    // little-endian machine stores as 33 22 11 FF.
    table[static_cast<size_t>(index)] = uint32_t{colour.Blue} | uint32_t{colour.Green} << 8 |
                                        uint32_t{colour.Red} << 16 | 0xFF000000u;
  }
  uint8_t* out = Reserve(bgra, 4 * pixels);
  if (out == nullptr) return nullptr;
  for (size_t at = 0; at < pixels; ++at) {
    const uint32_t value = table[image[at]];
    std::memcpy(out + 4 * at, &value, sizeof value);
  }
  return out;
}

size_t Read(const char* path, FloorBuffers& buffers, bool intoBgra) {
  int error = 0;
  // giflib opens the file itself, in binary mode on Windows.
  std::unique_ptr<GifFileType, DecoderCloser> decoder(DGifOpenFileName(path, &error));
  if (!decoder) return 0;
  bool first = true;
  size_t imageBytes = 0;
  size_t scratchBytes = 0;
  for (;;) {
    GifRecordType record = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(decoder.get(), &record) == GIF_ERROR) return 0;
    if (record == TERMINATE_RECORD_TYPE) break;
    if (record == EXTENSION_RECORD_TYPE) {
      if (!SkipExtension(decoder.get())) return 0;
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE || DGifGetImageDesc(decoder.get()) == GIF_ERROR) return 0;
    const GifImageDesc& desc = decoder->Image;
    const auto width = static_cast<size_t>(desc.Width);
    const size_t size =
        first ? width * static_cast<size_t>(desc.Height) : static_cast<size_t>(decoder->SWidth);
    uint8_t* row = Reserve(first ? buffers.image : buffers.scratch, size);
    if (row == nullptr) return 0;
    (first ? imageBytes : scratchBytes) = size;
    for (int y = 0; y < desc.Height; ++y) {
      if (DGifGetLine(decoder.get(), row, desc.Width) == GIF_ERROR) return 0;
      // Rows stay in the file's order, even when interlaced; later images keep overwriting one
      // row.
      if (first) row += width;
    }
    if (first && intoBgra) {
      const ColorMapObject* colours = desc.ColorMap != nullptr ? desc.ColorMap : decoder->SColorMap;
      // By now `row` points past the image, so the expansion starts from the buffer itself.
      if (ExpandToBgra(buffers.image.bytes.get(), size, colours, buffers.bgra) == nullptr) return 0;
      imageBytes += 4 * size;
    }
    first = false;
  }
  // The scratch size is assigned, not summed: 512 by 512 frames on a 512-wide screen need 262144 +
  // 512 = 262656 without BGRA, however many follow the first. A file with no image gives 0, like a
  // failure.
  return imageBytes + scratchBytes;
}

}  // namespace

size_t ReadWithGiflibAlone(const char* path, FloorBuffers& buffers) {
  return Read(path, buffers, false);
}

size_t ReadWithGiflibIntoBgra(const char* path, FloorBuffers& buffers) {
  return Read(path, buffers, true);
}

}  // namespace qxbench
