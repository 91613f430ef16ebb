#include "qxplatform/plugin_module.h"

#include <dlfcn.h>
#include <unistd.h>

namespace qxplatform {

PluginModule LoadPluginModule(const char* path, std::string& error) {
  // RTLD_NOW makes an unresolved function fail here, not at its first call.
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // Read once and kept, since dlerror clears its message when called.
    const char* reason = dlerror();
    error = reason != nullptr ? reason : "cannot load module";
  }
  return PluginModule{handle};
}

// The dynamic loader searches the program's own run path and the system's folders, which the
// program and the system choose; there is nothing to narrow.
void LoadLibrariesFromSystem32Only() {}

void* FindPluginExport(PluginModule module, const char* name) { return dlsym(module.handle, name); }

void UnloadPluginModule(PluginModule module) {
  if (module.handle != nullptr) dlclose(module.handle);
}

std::string ModuleBesideExecutable(const char* fileName) {
  // readlink does not say whether it truncated, so grow until the link fits with room to spare.
  std::string executable(256, '\0');
  for (;;) {
    const ssize_t length = readlink("/proc/self/exe", executable.data(), executable.size());
    if (length < 0) return {};
    // A length of 256 in 256 bytes may be cut short, so it retries with 512.
    if (static_cast<size_t>(length) < executable.size()) {
      executable.resize(static_cast<size_t>(length));
      break;
    }
    executable.resize(executable.size() * 2);
  }
  const size_t slash = executable.rfind('/');
  if (slash == std::string::npos) return {};
  // Keeps the slash: "/opt/app/host" becomes "/opt/app/".
  executable.resize(slash + 1);
  return executable + fileName;
}

}  // namespace qxplatform
