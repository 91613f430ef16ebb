// The module's face to the host: four exports and the module entry.
#include <array>
#include <cstdio>
#include <cstring>

#include "gif_import/frame_assembly.h"
#include "qxgif.h"
#include "qxplatform/file_open.h"
#include "qxplatform/module_entry.h"

namespace {

// Reported for every read, whatever the file holds.
constexpr int32_t kReportedResolution = 72;

// The probe's stream buffer: a few bytes above what it reads, so that both C runtimes fill it in
// one read (one rounds an odd size down), and the stream neither allocates a buffer of its own
// nor asks the system for the file's block size.
constexpr size_t kProbeBufferBytes = 8;

}  // namespace

extern "C" {

// Besides its answer, each export that takes a file sets the thread's last-error value:
// ERROR_SUCCESS when it answers yes or S_OK, else the system error code of the reason.
QXGIF_API int32_t QXGIF_CALL qxCanReadFileW(const WCHAR* path) {
  if (path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The fifth byte is read and never looked at; a short file leaves zeros, which never match.
  std::array<char, 5> start{};
  static_assert(start.size() < kProbeBufferBytes);
  // Outlives the stream, which is closed below.
  std::array<char, kProbeBufferBytes> buffer{};
  std::FILE* stream = qxplatform_OpenReadStreamW(path);
  if (stream == nullptr) return 0;  // the open has set the code
  // Should it fail, the stream keeps its own buffer and the probe answers the same.
  std::setvbuf(stream, buffer.data(), _IOFBF, buffer.size());
  // The count needs no check; with _FORTIFY_SOURCE, ignoring it outright is a warning.
  [[maybe_unused]] const size_t count = std::fread(start.data(), 1, start.size(), stream);
  const bool readFailed = std::ferror(stream) != 0;
  std::fclose(stream);
  const bool isGif = std::strncmp(start.data(), "GIF8", 4) == 0;
  SetLastError(isGif ? ERROR_SUCCESS : readFailed ? ERROR_READ_FAULT : ERROR_BAD_FORMAT);
  return isGif ? 1 : 0;
}

QXGIF_API int32_t QXGIF_CALL qxCanSave(void) { return 0; }

QXGIF_API HRESULT QXGIF_CALL qxReadImageW(const WCHAR* path, HGLOBAL* dibHandle,
                                          int32_t* resolutionX, int32_t* resolutionY) {
  // Nothing could be stored through a null out-parameter: refused before the file is opened.
  if (path == nullptr || dibHandle == nullptr || resolutionX == nullptr || resolutionY == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return E_FAIL;
  }
  const ImportOutcome outcome = ReadFirstImage(path);
  SetLastError(SystemErrorFor(outcome));
  if (outcome.failure != ImportFailure::kNone) return E_FAIL;
  *dibHandle = outcome.bitmap;
  *resolutionX = kReportedResolution;
  *resolutionY = kReportedResolution;
  return S_OK;
}

QXGIF_API HRESULT QXGIF_CALL qxWriteImageW(void) { return E_FAIL; }

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

}  // extern "C"
