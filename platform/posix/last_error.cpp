// The thread's last-error value for builds without Windows. It lives here, in the one library
// that every plug-in and host shares, so a host reads the value that the plug-in set.
#include "qxplatform/windows_api.h"

namespace {

thread_local DWORD lastError = ERROR_SUCCESS;

}  // namespace

extern "C" {

DWORD GetLastError(void) { return lastError; }

void SetLastError(DWORD code) { lastError = code; }

}  // extern "C"
