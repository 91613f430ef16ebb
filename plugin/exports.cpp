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

}  // namespace

extern "C" {

QXGIF_API int32_t QXGIF_CALL qxCanReadFileW(const WCHAR* path) {
  // The fifth byte is read and never looked at; a short file leaves zeros, which never match.
  std::array<char, 5> start{};
  if (std::FILE* stream = OpenReadStreamW(path)) {
    // The count needs no check; with _FORTIFY_SOURCE, ignoring it outright is a warning.
    [[maybe_unused]] const size_t count = std::fread(start.data(), 1, start.size(), stream);
    std::fclose(stream);
  }
  return std::strncmp(start.data(), "GIF8", 4) == 0 ? 1 : 0;
}

QXGIF_API int32_t QXGIF_CALL qxCanSave(void) { return 0; }

QXGIF_API HRESULT QXGIF_CALL qxReadImageW(const WCHAR* path, HGLOBAL* dibHandle,
                                          int32_t* resolutionX, int32_t* resolutionY) {
  // Why a read failed stays inside: the host is told E_FAIL and nothing more.
  const ImportOutcome outcome = ReadFirstImage(path);
  if (outcome.failure != ImportFailure::kNone) return E_FAIL;
  *dibHandle = outcome.bitmap;
  *resolutionX = kReportedResolution;
  *resolutionY = kReportedResolution;
  return S_OK;
}

QXGIF_API HRESULT QXGIF_CALL qxWriteImageW(void) { return E_FAIL; }

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

}  // extern "C"
