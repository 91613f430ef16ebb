// The thread's last-error value for builds without Windows. It lives here, in the one library
// that every plug-in and host shares, so a host reads the value that the plug-in set.
#include "qxplatform/windows_api.h"

namespace {

// Initial-exec: in the static TLS block, which the loader fills when it loads this library and
// when a thread starts. A host loads the plug-in, and this library with it, by dlopen; each
// thread's value would otherwise be allocated at that thread's first call, and glibc ends the
// process when that allocation fails, so the probe, which allocates nothing, could not answer.
thread_local DWORD lastError [[gnu::tls_model("initial-exec")]] = ERROR_SUCCESS;

}  // namespace

extern "C" {

DWORD GetLastError(void) { return lastError; }

void SetLastError(DWORD code) { lastError = code; }

}  // extern "C"
