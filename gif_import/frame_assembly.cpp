#include "gif_import/frame_assembly.h"

#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <span>

#include "bitmap/packed_dib.h"
#include "gif_import/index_canvas.h"
#include "qxplatform/file_open.h"
#include "qxplatform/global_block.h"
#include "qxplatform/memory_reach.h"

namespace {

constexpr int32_t kReportedResolution = 72;
constexpr uint8_t kTransparencyFlag = 0x01;

struct DecoderCloser {
  void operator()(GifFileType* decoder) const {
    int error = 0;
    DGifCloseFile(decoder, &error);
  }
};
using Decoder = std::unique_ptr<GifFileType, DecoderCloser>;

struct MemoryFreer {
  void operator()(uint8_t* memory) const { std::free(memory); }
};
using ScratchRow = std::unique_ptr<uint8_t, MemoryFreer>;

struct InterlacePass {
  int32_t firstRow;
  int32_t step;
};
constexpr std::array<InterlacePass, 4> kInterlacedPasses{{{0, 8}, {4, 8}, {2, 4}, {1, 2}}};
constexpr std::array<InterlacePass, 1> kSequentialRows{{{0, 1}}};

// What the records up to the trailer say about the first image. The colour table and the
// transparent index are the first image's: giflib frees an image's local table at the next
// image descriptor, so that table is kept here.
struct FirstImage {
  int32_t imageCount = 0;
  CanvasRect drawn{};  // where the first image's rows went; empty until one is read
  int32_t transparentIndex = -1;
  bool hasLocalTable = false;
  ColorMapObject localTable{};
  std::array<GifColorType, 256> localColors{};
};

void KeepLocalTable(const ColorMapObject* table, FirstImage& first) {
  first.hasLocalTable = table != nullptr;
  if (table == nullptr) return;
  first.localTable = *table;
  std::copy_n(table->Colors, table->ColorCount, first.localColors.begin());
  first.localTable.Colors = first.localColors.data();
}

// Reads every row of the current image in the order the file stores them. A row goes to its
// place on the canvas, or to `scratch` when one is given.
bool DecodeRows(GifFileType* decoder, const IndexCanvas& canvas, uint8_t* scratch) {
  const GifImageDesc& image = decoder->Image;
  const std::span<const InterlacePass> passes =
      image.Interlace ? std::span<const InterlacePass>(kInterlacedPasses) : kSequentialRows;
  const int32_t end = image.Top + image.Height;
  for (const InterlacePass& pass : passes) {
    for (int32_t row = image.Top + pass.firstRow; row < end; row += pass.step) {
      uint8_t* destination = scratch != nullptr ? scratch : canvas.rows[row] + image.Left;
      if (DGifGetLine(decoder, destination, image.Width) == GIF_ERROR) return false;
    }
  }
  return true;
}

// An image without pixels still has its LZW data sub-blocks, up to a zero length; reading them
// through leaves the decoder at the next block.
bool SkipImageData(GifFileType* decoder) {
  int codeSize = 0;
  GifByteType* subBlock = nullptr;
  if (DGifGetCode(decoder, &codeSize, &subBlock) == GIF_ERROR) return false;
  while (subBlock != nullptr) {
    if (DGifGetCodeNext(decoder, &subBlock) == GIF_ERROR) return false;
  }
  return true;
}

// giflib keeps a copy of every image descriptor read, its colour table included, until the
// decoder closes. Nothing here uses them, so they go at once and a read's memory stays what one
// image needs, however many the file holds.
void DropSavedImages(GifFileType* decoder) {
  GifFreeSavedImages(decoder);
  // The count is left as it was, and the next descriptor would be stored at that index.
  decoder->ImageCount = 0;
}

// Image descriptor: 0x2C, left, top, width, height (16 bits each), packed fields, an optional
// local colour table; then the LZW minimum code size and the data sub-blocks. The first image is
// drawn; later ones are decoded into `scratch`, one row of the screen's width made when the first
// of them comes, so the decoder reaches the next block.
bool ReadImageRecord(GifFileType* decoder, const IndexCanvas& canvas, FirstImage& first,
                     ScratchRow& scratch) {
  if (DGifGetImageDesc(decoder) == GIF_ERROR) return false;
  DropSavedImages(decoder);
  const GifImageDesc& image = decoder->Image;
  if (image.Left + image.Width > decoder->SWidth) return false;
  if (image.Top + image.Height > decoder->SHeight) return false;

  const bool isFirst = first.imageCount == 0;
  if (isFirst) KeepLocalTable(image.ColorMap, first);
  ++first.imageCount;
  if (image.Width == 0 || image.Height == 0) return SkipImageData(decoder);
  if (isFirst) {
    first.drawn = CanvasRect{image.Left, image.Top, image.Width, image.Height};
    return DecodeRows(decoder, canvas, nullptr);
  }

  if (!scratch) {
    scratch.reset(static_cast<uint8_t*>(std::malloc(static_cast<size_t>(decoder->SWidth))));
  }
  return scratch && DecodeRows(decoder, canvas, scratch.get());
}

// Extension: 0x21, a label, data sub-blocks (a length of 1 to 255, then that many bytes) up to a
// zero length. A Graphic Control Extension (label 0xF9) before the first image declares its
// transparent index: data bytes 1 packed fields (bit 0: transparency), 2-3 delay, 4 the index.
bool ReadExtensionRecord(GifFileType* decoder, FirstImage& first) {
  int label = 0;
  GifByteType* subBlock = nullptr;
  if (DGifGetExtension(decoder, &label, &subBlock) == GIF_ERROR) return false;
  const bool declaresTransparency = label == GRAPHICS_EXT_FUNC_CODE && first.imageCount == 0 &&
                                    subBlock != nullptr && subBlock[0] >= 4 &&
                                    (subBlock[1] & kTransparencyFlag) != 0;
  if (declaresTransparency) first.transparentIndex = subBlock[4];
  while (subBlock != nullptr) {
    if (DGifGetExtensionNext(decoder, &subBlock) == GIF_ERROR) return false;
  }
  return true;
}

bool ReadRecordsToTrailer(GifFileType* decoder, const IndexCanvas& canvas, FirstImage& first) {
  ScratchRow scratch;
  for (;;) {
    GifRecordType record = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(decoder, &record) == GIF_ERROR) return false;
    switch (record) {
      case IMAGE_DESC_RECORD_TYPE:
        if (!ReadImageRecord(decoder, canvas, first, scratch)) return false;
        break;
      case EXTENSION_RECORD_TYPE:
        if (!ReadExtensionRecord(decoder, first)) return false;
        break;
      case TERMINATE_RECORD_TYPE:
        return true;
      default:
        break;
    }
  }
}

}  // namespace

HRESULT ReadFirstImage(const WCHAR* path, HGLOBAL* dibHandle, int32_t* resolutionX,
                       int32_t* resolutionY) {
  const int descriptor = OpenFileDescriptorForReadW(path);
  if (descriptor == -1) return E_FAIL;
  int openError = 0;
  // From here on the decoder owns the descriptor, also when the open fails.
  Decoder decoder(DGifOpenFileHandle(descriptor, &openError));
  if (!decoder) return E_FAIL;
  const int32_t width = decoder->SWidth;
  const int32_t height = decoder->SHeight;
  if (height == 0 || width == 0) return E_FAIL;

  // Linux hands out the canvas whatever memory there is and ends the process when it is filled:
  // a read that could not hold canvas and 8-bit bitmap together fails before either is made.
  const auto columns = static_cast<uint64_t>(width);
  const auto rows = static_cast<uint64_t>(height);
  const uint64_t canvasBytes = rows * (columns + sizeof(uint8_t*));
  const uint64_t bitmapBytes =
      sizeof(BITMAPINFOHEADER) + 256 * sizeof(RGBQUAD) + rows * ((columns + 3) & ~uint64_t{3});
  if (!qxplatform::MemoryWithinReach(canvasBytes + bitmapBytes)) return E_FAIL;

  IndexCanvas canvas{};
  if (!BuildIndexCanvas(canvas, width, height)) return E_FAIL;
  IndexCanvasGuard canvasGuard(&canvas);

  FirstImage first;
  if (!ReadRecordsToTrailer(decoder.get(), canvas, first)) return E_FAIL;
  // Only now is it known which bytes the first image left to the background.
  FillAround(canvas, first.drawn, static_cast<uint8_t>(decoder->SBackGroundColor));
  const ColorMapObject* colors = first.hasLocalTable ? &first.localTable : decoder->SColorMap;
  if (colors == nullptr) return E_FAIL;

  qxplatform::OwnedGlobalBlock block(
      PackIndexCanvas(canvas, width, height, *colors, first.transparentIndex));
  if (!block) return E_FAIL;
  canvasGuard.reset();
  int closeError = 0;
  if (DGifCloseFile(decoder.release(), &closeError) == GIF_ERROR) return E_FAIL;

  *dibHandle = block.release();
  *resolutionX = kReportedResolution;
  *resolutionY = kReportedResolution;
  return S_OK;
}
