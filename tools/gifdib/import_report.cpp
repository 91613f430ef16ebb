/*
 * Turns two results of a GIF read into text: a system error code into a note that ends an error
 * message, and a GIF's description into lines on stdout. The two functions share no state, and
 * only the note uses the name table.
 */
#include "import_report.h"

#include <array>
#include <cinttypes>
#include <cstdio>

namespace {

// The views point at string literals, so the table can be constexpr and owns no text.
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

}  // namespace

// The leading space lets callers append the note straight to a message: 5 gives " (error 5,
// ERROR_ACCESS_DENIED)". Callers fetch the code themselves, before later calls can replace the
// last-error value.
std::string SystemErrorNote(DWORD code) {
  std::string note = " (error " + std::to_string(code);
  for (const SystemErrorName& entry : kSystemErrorNames) {
    // No early exit, so a code listed twice would show both names; keep the codes distinct.
    if (entry.code == code) note += ", " + std::string(entry.name);
  }
  return note + ")";
}

// Failed writes are not checked here; main finds them when it flushes stdout at the end.
void PrintDescription(const GifDescription& description) {
  std::printf("images: %" PRId32 "\n", description.imageCount);
  const CanvasRect& first = description.firstImage;
  // Without images the rectangle is not printed, but the lines below still are.
  if (description.imageCount == 0) {
    std::printf("first image: none\n");
  } else {
    std::printf("first image: left %" PRId32 ", top %" PRId32 ", width %" PRId32 ", height %" PRId32
                "\n",
                first.left, first.top, first.width, first.height);
  }
  std::printf("interlaced: %s\n", description.firstImageInterlaced ? "yes" : "no");
  // Any source other than kFirstImagesLocal prints as "global".
  std::printf("GIF colour table: %s, %" PRId32 " entries\n",
              description.colourTable == ColourTableSource::kFirstImagesLocal ? "local" : "global",
              description.colourTableEntries);
  std::printf("background index: %" PRId32 "\n", description.background);
  // Index 0 is a real entry, so -1 stands for no transparency.
  if (description.transparentIndex == -1) {
    std::printf("transparent index: none\n");
  } else {
    std::printf("transparent index: %" PRId32 "\n", description.transparentIndex);
  }
}
