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

namespace {

// The code point of the UTF-8 sequence at the start of `bytes`, and its length; length 0 when the
// bytes there are not valid UTF-8 (overlong, a surrogate, past U+10FFFF, cut short).
struct Decoded {
  uint32_t code;
  size_t length;
};

Decoded DecodeUtf8(std::string_view bytes) {
  const auto lead = static_cast<uint8_t>(bytes[0]);
  size_t length;
  uint32_t code;
  uint32_t least;
  if (lead < 0x80) return {lead, 1};
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07, least = 0x10000;
  } else {
    return {0, 0};
  }
  if (length > bytes.size()) return {0, 0};
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<uint8_t>(bytes[i]);
    if ((next & 0xC0) != 0x80) return {0, 0};
    code = (code << 6) | (next & 0x3F);
  }
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {0, 0};
  return {code, length};
}

}  // namespace

bool WideFileName(std::string_view name, WideString& wide) {
  wide.clear();
  size_t at = 0;
  while (at < name.size()) {
    const Decoded decoded = DecodeUtf8(name.substr(at));
    if (decoded.length == 0) {
      // A byte that is not part of valid UTF-8 becomes a lone low surrogate, U+DC80 to U+DCFF,
      // which the opens turn back into that byte: any name the file system holds gets through.
      wide.push_back(static_cast<WCHAR>(0xDC00 + static_cast<uint8_t>(name[at])));
      ++at;
      continue;
    }
    uint32_t code = decoded.code;
    if (code >= 0x10000) {
      code -= 0x10000;
      wide.push_back(static_cast<WCHAR>(0xD800 + (code >> 10)));
      wide.push_back(static_cast<WCHAR>(0xDC00 + (code & 0x3FF)));
    } else {
      wide.push_back(static_cast<WCHAR>(code));
    }
    at += decoded.length;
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

}  // namespace qxplatform
