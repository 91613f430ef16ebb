#include "import_report.h"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "bitmap/packed_dib.h"

namespace {

struct SystemErrorName {
  DWORD code;
  std::string_view name;
};

// The codes the plug-in and its opens set.
constexpr std::array kSystemErrorNames{
    SystemErrorName{ERROR_SUCCESS, "ERROR_SUCCESS"},
    SystemErrorName{ERROR_FILE_NOT_FOUND, "ERROR_FILE_NOT_FOUND"},
    SystemErrorName{ERROR_PATH_NOT_FOUND, "ERROR_PATH_NOT_FOUND"},
    SystemErrorName{ERROR_TOO_MANY_OPEN_FILES, "ERROR_TOO_MANY_OPEN_FILES"},
    SystemErrorName{ERROR_ACCESS_DENIED, "ERROR_ACCESS_DENIED"},
    SystemErrorName{ERROR_NOT_ENOUGH_MEMORY, "ERROR_NOT_ENOUGH_MEMORY"},
    SystemErrorName{ERROR_BAD_FORMAT, "ERROR_BAD_FORMAT"},
    SystemErrorName{ERROR_INVALID_DATA, "ERROR_INVALID_DATA"},
    SystemErrorName{ERROR_READ_FAULT, "ERROR_READ_FAULT"},
    SystemErrorName{ERROR_SHARING_VIOLATION, "ERROR_SHARING_VIOLATION"},
    SystemErrorName{ERROR_HANDLE_EOF, "ERROR_HANDLE_EOF"},
    SystemErrorName{ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER"},
    SystemErrorName{ERROR_OPEN_FAILED, "ERROR_OPEN_FAILED"},
    SystemErrorName{ERROR_INVALID_NAME, "ERROR_INVALID_NAME"},
    SystemErrorName{ERROR_FILENAME_EXCED_RANGE, "ERROR_FILENAME_EXCED_RANGE"},
    SystemErrorName{ERROR_BAD_FILE_TYPE, "ERROR_BAD_FILE_TYPE"},
    SystemErrorName{ERROR_ARITHMETIC_OVERFLOW, "ERROR_ARITHMETIC_OVERFLOW"},
    SystemErrorName{ERROR_CANT_RESOLVE_FILENAME, "ERROR_CANT_RESOLVE_FILENAME"},
#ifdef _WIN32
    // Only Windows' own open sets these (under Wine: CON, CONIN$ and \\?\GLOBALROOT; a pipe
    // whose instances are all busy). The Linux platform layer never does, nor defines them.
    SystemErrorName{ERROR_INVALID_HANDLE, "ERROR_INVALID_HANDLE"},
    SystemErrorName{ERROR_PIPE_BUSY, "ERROR_PIPE_BUSY"},
#endif
};

std::string Number(int64_t value) { return std::to_string(value); }

// "W x H" of the logical screen.
std::string ScreenSize(const GifDescription& seen) {
  return Number(seen.screenWidth) + " x " + Number(seen.screenHeight);
}

// "W x H at B bits per pixel" of the bitmap the read was to make.
std::string BitmapShape(const GifDescription& seen) {
  return ScreenSize(seen) + " at " + Number(PackedBitCount(seen.transparentIndex)) +
         " bits per pixel";
}

// Where between the images a failure between records came.
std::string Between(int32_t image) {
  return image == 0 ? "before any image" : "after image " + Number(image);
}

}  // namespace

std::string FailureMessage(const ImportOutcome& outcome) {
  const GifDescription& seen = outcome.description;
  const std::string image = "image " + Number(outcome.image);
  const CanvasRect& rect = outcome.imageRect;
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  const std::string canvasNeed =
      "the canvas of " + ScreenSize(seen) + " and its bitmap need " +
      Number(static_cast<int64_t>((outcome.bytesWanted + kMiB - 1) / kMiB)) + " MiB";
  switch (outcome.failure) {
    case ImportFailure::kNone:
      return "the read succeeded";
    case ImportFailure::kCannotOpen:
      return std::string("the file cannot be opened: ") + std::strerror(outcome.openErrorNumber);
    case ImportFailure::kNotAGif:
      return "not a GIF file: it does not begin with \"GIF\"";
    case ImportFailure::kHeaderUnreadable:
      return "the header, logical screen descriptor or global colour table is cut short or "
             "cannot be read";
    case ImportFailure::kNoMemoryInDecoder:
      return "giflib has no memory to open the file";
    case ImportFailure::kZeroScreen:
      return "the logical screen is " + ScreenSize(seen) + ": it has no pixels";
    case ImportFailure::kNoMemoryForCanvas:
      return "no memory for the canvas of " + ScreenSize(seen);
    case ImportFailure::kMemoryOutOfReach:
      return canvasNeed + ", more than the process can be given";
    case ImportFailure::kMemoryLimitUnreadable:
      return canvasNeed + ", and a limit on the memory the process can be given cannot be read: " +
             std::strerror(outcome.memoryQuestionError);
    case ImportFailure::kNotARecord:
      return "a byte that starts no block where one must, " + Between(outcome.image);
    case ImportFailure::kEndsBeforeTrailer:
      return "the file ends before its trailer, " + Between(outcome.image);
    case ImportFailure::kImageDescriptorUnreadable:
      return image +
             ": its descriptor or local colour table is cut short, or its LZW minimum code size "
             "is above 8";
    case ImportFailure::kNoMemoryForImageDescriptor:
      return "giflib has no memory for " + image + "'s descriptor";
    case ImportFailure::kImageTooWide:
      return image + " reaches beyond the logical screen (left " + Number(rect.left) + " + width " +
             Number(rect.width) + " > " + Number(seen.screenWidth) + ")";
    case ImportFailure::kImageTooHigh:
      return image + " reaches beyond the logical screen (top " + Number(rect.top) + " + height " +
             Number(rect.height) + " > " + Number(seen.screenHeight) + ")";
    case ImportFailure::kNoMemoryForScratchRow:
      return "no memory for a row of " + Number(static_cast<int64_t>(outcome.bytesWanted)) +
             " bytes to decode " + image + " into";
    case ImportFailure::kImageDataEndsEarly:
      return "the file ends inside " + image + "'s data";
    case ImportFailure::kImageDataCorrupt:
      return image + "'s data is corrupt";
    case ImportFailure::kExtensionUnreadable:
      return "an extension is cut short or cannot be read, " + Between(outcome.image);
    case ImportFailure::kNoColourTable:
      return "no colour table: the first image has no local one and the file no global one";
    case ImportFailure::kBitmapTooLarge:
      return "a bitmap of " + BitmapShape(seen) +
             " is too large for the 32-bit sizes of its header";
    case ImportFailure::kNoMemoryForBitmap:
      return "no memory for the bitmap of " + BitmapShape(seen);
    case ImportFailure::kCloseFailed:
      return "closing the file failed after the bitmap was made";
  }
  return "an unknown reason";  // not reached: every reason has its case
}

std::string SystemErrorNote(DWORD code) {
  std::string note = " (error " + Number(code);
  for (const SystemErrorName& entry : kSystemErrorNames) {
    if (entry.code == code) note += ", " + std::string(entry.name);
  }
  return note + ")";
}

void PrintDescription(const GifDescription& description) {
  std::printf("images: %" PRId32 "\n", description.imageCount);
  const CanvasRect& first = description.firstImage;
  if (description.imageCount == 0) {
    std::printf("first image: none\n");
  } else {
    std::printf("first image: left %" PRId32 ", top %" PRId32 ", width %" PRId32 ", height %" PRId32
                "\n",
                first.left, first.top, first.width, first.height);
  }
  std::printf("interlaced: %s\n", description.firstImageInterlaced ? "yes" : "no");
  std::printf("GIF colour table: %s, %" PRId32 " entries\n",
              description.colourTable == ColourTableSource::kFirstImagesLocal ? "local" : "global",
              description.colourTableEntries);
  std::printf("background index: %" PRId32 "\n", description.background);
  if (description.transparentIndex == -1) {
    std::printf("transparent index: none\n");
  } else {
    std::printf("transparent index: %" PRId32 "\n", description.transparentIndex);
  }
}
