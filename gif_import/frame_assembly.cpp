#include "gif_import/frame_assembly.h"

#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <span>

#include "bitmap/packed_dib.h"
#include "gif_import/index_canvas.h"
#include "qxplatform/file_open.h"
#include "qxplatform/global_block.h"
#include "qxplatform/memory_reach.h"

namespace {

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

// The first image's local colour table: giflib frees an image's local table at the next image
// descriptor, so it is kept here.
struct FirstImageTable {
  bool present = false;
  ColorMapObject table{};
  std::array<GifColorType, 256> colors{};
};

// What a pass over the records is for: the bitmap, or the description alone.
enum class ReadPurpose : uint8_t { kBitmap, kDescription };

// Records why the read fails, with the number of the image it belongs to.
bool Fail(ImportOutcome& outcome, ImportFailure failure, int32_t image = 0) {
  outcome.failure = failure;
  outcome.image = image;
  return false;
}

// The same for memory that could not be had, with how much it was.
bool FailForMemory(ImportOutcome& outcome, ImportFailure failure, uint64_t bytes,
                   int32_t image = 0) {
  outcome.bytesWanted = bytes;
  return Fail(outcome, failure, image);
}

// The file could not be opened: errno's reason and the code Windows gives for it.
bool FailToOpen(ImportOutcome& outcome, int errorNumber, DWORD code) {
  outcome.openErrorNumber = errorNumber;
  outcome.openSystemError = code;
  return Fail(outcome, ImportFailure::kCannotOpen);
}

// giflib's error numbers tell apart some failures of one call. Its open leaves the number unset
// when the screen descriptor or the global table is short, and when it has no memory for that
// table.
ImportFailure OpenFailure(int error) {
  if (error == D_GIF_ERR_NOT_GIF_FILE) return ImportFailure::kNotAGif;
  if (error == D_GIF_ERR_NOT_ENOUGH_MEM) return ImportFailure::kNoMemoryInDecoder;
  return ImportFailure::kHeaderUnreadable;
}

ImportFailure RecordTypeFailure(int error) {
  return error == D_GIF_ERR_WRONG_RECORD ? ImportFailure::kNotARecord
                                         : ImportFailure::kEndsBeforeTrailer;
}

// A code size above 8 gives the same number as a short descriptor.
ImportFailure DescriptorFailure(int error) {
  return error == D_GIF_ERR_NOT_ENOUGH_MEM ? ImportFailure::kNoMemoryForImageDescriptor
                                           : ImportFailure::kImageDescriptorUnreadable;
}

// A read that comes up short is the file ending; every other error is a defect of the data.
ImportFailure ImageDataFailure(int error) {
  return error == D_GIF_ERR_READ_FAILED ? ImportFailure::kImageDataEndsEarly
                                        : ImportFailure::kImageDataCorrupt;
}

void KeepLocalTable(const ColorMapObject* table, FirstImageTable& first) {
  first.present = table != nullptr;
  if (table == nullptr) return;
  first.table = *table;
  std::copy_n(table->Colors, table->ColorCount, first.colors.begin());
  first.table.Colors = first.colors.data();
}

// Reads every row of the current image in the order the file stores them. A row goes to its
// place on the canvas, or to `scratch` when one is given.
[[nodiscard]] bool DecodeRows(GifFileType* decoder, const IndexCanvas& canvas, uint8_t* scratch) {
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
[[nodiscard]] bool SkipImageData(GifFileType* decoder) {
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

// The canvas is made once the bitmap's form is known: at the first image's descriptor, when the
// transparent index is settled, or at the trailer of a file without an image. A bitmap too large
// for its header, and canvas and bitmap together beyond the memory the process can be given,
// fail the read before either is allocated: an overcommitting system hands out the rows and ends
// the process when they are filled. Kept blocks the bitmap cannot reuse are given back first, so
// that neither the question nor the canvas finds them beside it. The memory stays reserved until
// the canvas is filled, and the bitmap's until the read ends, so reads on other threads meanwhile
// count it as taken. A limit the question could not read fails the read too: it may bind all the
// same.
[[nodiscard]] bool MakeCanvas(IndexCanvas& canvas, qxplatform::MemoryReservation& reservation,
                              ImportOutcome& outcome) {
  const GifDescription& seen = outcome.description;
  const int32_t width = seen.screenWidth;
  const int32_t height = seen.screenHeight;
  const uint16_t bitCount = PackedBitCount(seen.transparentIndex);
  const uint64_t bitmapBytes = PackedDibBytes(bitCount, width, height);
  if (!PackedDibFits(bitCount, width, height)) {
    return FailForMemory(outcome, ImportFailure::kBitmapTooLarge, bitmapBytes);
  }
  const uint64_t canvasBytes = IndexCanvasBytes(width, height);
  qxplatform_GiveBackKeptBlocksUnlike(bitmapBytes);
  const uint64_t need = canvasBytes + bitmapBytes;
  const int answer = qxplatform_ReserveMemory(need, &reservation);
  if (answer != 0) {
    outcome.memoryQuestionError = answer == qxplatform::kMemoryOutOfReach ? 0 : answer;
    return FailForMemory(outcome,
                         answer == qxplatform::kMemoryOutOfReach
                             ? ImportFailure::kMemoryOutOfReach
                             : ImportFailure::kMemoryLimitUnreadable,
                         need);
  }
  if (!BuildIndexCanvas(canvas, width, height)) {
    return FailForMemory(outcome, ImportFailure::kNoMemoryForCanvas, canvasBytes);
  }
  return true;
}

// What the pass over the records keeps from one record to the next.
struct RecordPass {
  ReadPurpose purpose;
  IndexCanvas& canvas;
  qxplatform::MemoryReservation& reservation;
  FirstImageTable& firstTable;
  ScratchRow scratch;
};

// Image descriptor: 0x2C, left, top, width, height (16 bits each), packed fields, an optional
// local colour table; then the LZW minimum code size and the data sub-blocks. The first image is
// drawn; later ones are decoded into the scratch row, one row of the screen's width made when the
// first of them comes, so the decoder reaches the next block. A pass for the description alone
// reads every image's data through undecoded.
[[nodiscard]] bool ReadImageRecord(GifFileType* decoder, RecordPass& pass, ImportOutcome& outcome) {
  GifDescription& seen = outcome.description;
  const int32_t number = seen.imageCount + 1;
  if (DGifGetImageDesc(decoder) == GIF_ERROR) {
    return Fail(outcome, DescriptorFailure(decoder->Error), number);
  }
  DropSavedImages(decoder);
  const GifImageDesc& image = decoder->Image;
  const CanvasRect rect{image.Left, image.Top, image.Width, image.Height};
  if (rect.left + rect.width > decoder->SWidth || rect.top + rect.height > decoder->SHeight) {
    outcome.imageRect = rect;
    const bool tooWide = rect.left + rect.width > decoder->SWidth;
    return Fail(outcome, tooWide ? ImportFailure::kImageTooWide : ImportFailure::kImageTooHigh,
                number);
  }

  const bool isFirst = seen.imageCount == 0;
  const bool drawing = pass.purpose == ReadPurpose::kBitmap;
  if (isFirst) {
    KeepLocalTable(image.ColorMap, pass.firstTable);
    seen.firstImage = rect;
    seen.firstImageInterlaced = image.Interlace;
    if (drawing && !MakeCanvas(pass.canvas, pass.reservation, outcome)) return false;
  }
  bool decoded = false;
  if (image.Width == 0 || image.Height == 0 || !drawing) {
    decoded = SkipImageData(decoder);
  } else if (isFirst) {
    decoded = DecodeRows(decoder, pass.canvas, nullptr);
  } else {
    if (!pass.scratch) {
      const auto rowBytes = static_cast<size_t>(decoder->SWidth);
      pass.scratch.reset(static_cast<uint8_t*>(std::malloc(rowBytes)));
      if (!pass.scratch) {
        return FailForMemory(outcome, ImportFailure::kNoMemoryForScratchRow, rowBytes, number);
      }
    }
    decoded = DecodeRows(decoder, pass.canvas, pass.scratch.get());
  }
  if (!decoded) return Fail(outcome, ImageDataFailure(decoder->Error), number);
  ++seen.imageCount;
  return true;
}

// Extension: 0x21, a label, data sub-blocks (a length of 1 to 255, then that many bytes) up to a
// zero length. A Graphic Control Extension (label 0xF9) before the first image declares its
// transparent index: data bytes 1 packed fields (bit 0: transparency), 2-3 delay, 4 the index.
[[nodiscard]] bool ReadExtensionRecord(GifFileType* decoder, ImportOutcome& outcome) {
  GifDescription& seen = outcome.description;
  int label = 0;
  GifByteType* subBlock = nullptr;
  if (DGifGetExtension(decoder, &label, &subBlock) == GIF_ERROR) {
    return Fail(outcome, ImportFailure::kExtensionUnreadable, seen.imageCount);
  }
  const bool declaresTransparency = label == GRAPHICS_EXT_FUNC_CODE && seen.imageCount == 0 &&
                                    subBlock != nullptr && subBlock[0] >= 4 &&
                                    (subBlock[1] & kTransparencyFlag) != 0;
  if (declaresTransparency) seen.transparentIndex = subBlock[4];
  while (subBlock != nullptr) {
    if (DGifGetExtensionNext(decoder, &subBlock) == GIF_ERROR) {
      return Fail(outcome, ImportFailure::kExtensionUnreadable, seen.imageCount);
    }
  }
  return true;
}

[[nodiscard]] bool ReadRecordsToTrailer(GifFileType* decoder, RecordPass& pass,
                                        ImportOutcome& outcome) {
  for (;;) {
    GifRecordType record = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(decoder, &record) == GIF_ERROR) {
      return Fail(outcome, RecordTypeFailure(decoder->Error), outcome.description.imageCount);
    }
    switch (record) {
      case IMAGE_DESC_RECORD_TYPE:
        if (!ReadImageRecord(decoder, pass, outcome)) return false;
        break;
      case EXTENSION_RECORD_TYPE:
        if (!ReadExtensionRecord(decoder, outcome)) return false;
        break;
      case TERMINATE_RECORD_TYPE:
        return true;
      default:
        break;
    }
  }
}

// The steps of a read; false, with the reason in `outcome`, at the first that fails.
[[nodiscard]] bool Import(const WCHAR* path, ReadPurpose purpose, ImportOutcome& outcome) {
  const int descriptor = qxplatform_OpenFileDescriptorForReadW(path);
  if (descriptor == -1) return FailToOpen(outcome, errno, GetLastError());
  int openError = 0;
  // From here on the decoder owns the descriptor, also when the open fails.
  Decoder decoder(DGifOpenFileHandle(descriptor, &openError));
  // Only our patch of giflib gives this number: it could not make its stream over the
  // descriptor, which it has closed.
  if (!decoder && openError == D_GIF_ERR_OPEN_FAILED) {
    return FailToOpen(outcome, qxplatform::kNoStream.errorNumber, qxplatform::kNoStream.code);
  }
  if (!decoder) return Fail(outcome, OpenFailure(openError));
  GifDescription& seen = outcome.description;
  const int32_t width = decoder->SWidth;
  const int32_t height = decoder->SHeight;
  seen.screenWidth = width;
  seen.screenHeight = height;
  seen.background = decoder->SBackGroundColor;
  if (height == 0 || width == 0) return Fail(outcome, ImportFailure::kZeroScreen);

  // Released on every way out, the reservation last; a canvas not yet made holds nothing.
  qxplatform::MemoryReservation reservation;
  IndexCanvas canvas{};
  IndexCanvasGuard canvasGuard(&canvas);

  FirstImageTable firstTable;
  RecordPass pass{purpose, canvas, reservation, firstTable, nullptr};
  if (!ReadRecordsToTrailer(decoder.get(), pass, outcome)) return false;
  const ColorMapObject* colors = firstTable.present ? &firstTable.table : decoder->SColorMap;
  if (colors == nullptr) return Fail(outcome, ImportFailure::kNoColourTable);
  seen.colourTable =
      firstTable.present ? ColourTableSource::kFirstImagesLocal : ColourTableSource::kGlobal;
  seen.colourTableEntries = colors->ColorCount;
  if (purpose == ReadPurpose::kDescription) return true;
  if (canvas.rows == nullptr && !MakeCanvas(canvas, reservation, outcome)) return false;
  // Only now is it known which bytes the first image left to the background. Every page of the
  // canvas is touched from here on, so the usage counts it and the reservation no longer does.
  FillAround(canvas, seen.firstImage, static_cast<uint8_t>(seen.background));
  qxplatform_GiveBackMemory(&reservation, IndexCanvasBytes(width, height));

  qxplatform::OwnedGlobalBlock block(
      PackIndexCanvas(canvas, width, height, *colors, seen.transparentIndex));
  if (!block) {
    const uint16_t bitCount = PackedBitCount(seen.transparentIndex);
    return FailForMemory(outcome, ImportFailure::kNoMemoryForBitmap,
                         PackedDibBytes(bitCount, width, height));
  }
  canvasGuard.reset();
  int closeError = 0;
  if (DGifCloseFile(decoder.release(), &closeError) == GIF_ERROR) {
    return Fail(outcome, ImportFailure::kCloseFailed);
  }
  outcome.bitmap = block.release();
  return true;
}

}  // namespace

ImportOutcome ReadFirstImage(const WCHAR* path) {
  ImportOutcome outcome;
  [[maybe_unused]] const bool read = Import(path, ReadPurpose::kBitmap, outcome);
  return outcome;
}

ImportOutcome DescribeGif(const WCHAR* path) {
  ImportOutcome outcome;
  [[maybe_unused]] const bool read = Import(path, ReadPurpose::kDescription, outcome);
  return outcome;
}
