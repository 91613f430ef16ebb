#include "qxplatform/plugin_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>

namespace qxplatform {

PluginModule LoadPluginModule(const char* path, std::string& error) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    error = reason != nullptr ? reason : "cannot load module";
  }
  return PluginModule{handle};
}

void* FindPluginExport(PluginModule module, const char* name) { return dlsym(module.handle, name); }

void UnloadPluginModule(PluginModule module) {
  if (module.handle != nullptr) dlclose(module.handle);
}

bool WideFileName(std::string_view name, WideString& wide) {
  wide.clear();
  size_t at = 0;
  while (at < name.size()) {
    const auto lead = static_cast<uint8_t>(name[at]);
    size_t length;
    uint32_t code;
    uint32_t least;
    if (lead < 0x80) {
      length = 1, code = lead, least = 0;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, code = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, code = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, code = lead & 0x07, least = 0x10000;
    } else {
      return false;
    }
    if (at + length > name.size()) return false;
    for (size_t i = 1; i < length; ++i) {
      const auto next = static_cast<uint8_t>(name[at + i]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    if (code >= 0x10000) {
      code -= 0x10000;
      wide.push_back(static_cast<WCHAR>(0xD800 + (code >> 10)));
      wide.push_back(static_cast<WCHAR>(0xDC00 + (code & 0x3FF)));
    } else {
      wide.push_back(static_cast<WCHAR>(code));
    }
    at += length;
  }
  return true;
}

std::string ModuleBesideExecutable(const char* fileName) {
  // readlink does not say whether it truncated, so grow until the link fits with room to spare.
  std::string executable(256, '\0');
  for (;;) {
    const ssize_t length = readlink("/proc/self/exe", executable.data(), executable.size());
    if (length < 0) return {};
    if (static_cast<size_t>(length) < executable.size()) {
      executable.resize(static_cast<size_t>(length));
      break;
    }
    executable.resize(executable.size() * 2);
  }
  const size_t slash = executable.rfind('/');
  if (slash == std::string::npos) return {};
  executable.resize(slash + 1);
  return executable + fileName;
}

std::string ModuleFileVersion(const char* /*path*/) { return {}; }

}  // namespace qxplatform
