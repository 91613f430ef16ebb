// The module's face to the host: four exports and the module entry.
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <span>

#include "gif_import/frame_assembly.h"
#include "qxgif.h"
#include "qxplatform/file_open.h"
#include "qxplatform/module_entry.h"

namespace {

// Reported for every read, whatever the file holds.
constexpr int32_t kReportedResolution = 72;

// Interrupted reads tried again before the probe gives up: a file system may answer every read
// with EINTR (a FUSE daemon's answer reaches the caller as it is), and the probe must return.
constexpr int kInterruptionsBeforeGivingUp = 100;

// Fills `bytes` from the descriptor's start, or as much of it as the file holds: a regular file
// gives it in one read, a file system of another kind maybe in parts. False when a read fails
// (on Linux, also a file that only looks regular and has nothing to give yet: EAGAIN).
bool ReadStart(int descriptor, std::span<char> bytes) {
  size_t count = 0;
  int interruptions = 0;
  while (count < bytes.size()) {
    // Both C libraries take the count as an unsigned int at least.
    const auto got =
        read(descriptor, bytes.data() + count, static_cast<unsigned int>(bytes.size() - count));
    if (got == 0) break;
    if (got > 0) {
      count += static_cast<size_t>(got);
    } else if (errno != EINTR || ++interruptions == kInterruptionsBeforeGivingUp) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" {

// Besides its answer, each export that takes a file sets the thread's last-error value:
// ERROR_SUCCESS when it answers yes or S_OK, else the system error code of the reason.
QXGIF_API int32_t QXGIF_CALL qxCanReadFileW(const WCHAR* path) {
  if (path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A raw read of the descriptor, no C stream: the signature holds no byte that a text mode
  // would change, and the probe then needs no allocation and no system call beyond the open's,
  // one read and the close. The fifth byte is read and never looked at; a short file leaves
  // zeros, which never match.
  std::array<char, 5> start{};
  const int descriptor = qxplatform_OpenFileDescriptorForReadW(path);
  if (descriptor == -1) return 0;  // the open has set the code
  const bool readFailed = !ReadStart(descriptor, start);
  close(descriptor);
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
