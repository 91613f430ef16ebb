// Load and unload hooks of a shared library that call its DllMain with the reasons the Windows
// loader gives for loading into and unloading from a process.
#include <dlfcn.h>

#include "qxplatform/module_entry.h"

namespace {

HINSTANCE ThisModule() {
  Dl_info info{};
  static const char kAnchor = 0;
  return dladdr(&kAnchor, &info) != 0 ? static_cast<HINSTANCE>(info.dli_fbase) : nullptr;
}

__attribute__((constructor)) void OnLibraryLoad() {
  DllMain(ThisModule(), DLL_PROCESS_ATTACH, nullptr);
}

__attribute__((destructor)) void OnLibraryUnload() {
  DllMain(ThisModule(), DLL_PROCESS_DETACH, nullptr);
}

}  // namespace
