// What a host needs to load a plug-in module by file name and find its exports by name.
#pragma once

#include <string>
#include <string_view>

#include "qxplatform/windows_api.h"

namespace qxplatform {

using WideString = std::basic_string<WCHAR>;

struct PluginModule {
  void* handle;
};

// Null handle when the module cannot be loaded; `error` then says why.
PluginModule LoadPluginModule(const char* path, std::string& error);
void* FindPluginExport(PluginModule module, const char* name);
void UnloadPluginModule(PluginModule module);

// The UTF-16 form of a UTF-8 file name. On Windows false when `name` is not valid UTF-8. Linux
// names are any bytes: each byte that is not part of valid UTF-8 becomes a lone surrogate U+DC80
// to U+DCFF, which the platform layer's opens turn back into the byte, so there it is always true.
bool WideFileName(std::string_view name, WideString& wide);

#ifdef _WIN32
// The system's text for an error code from GetLastError, on one line.
std::string SystemMessage(DWORD code);

// `path` made full against the current folder; empty, with GetLastError's code set, when it
// cannot be.
WideString FullPath(const WideString& path);
#endif

// The path of `fileName` in the folder that holds the running executable, so a host finds a
// module installed beside it whatever the working folder; empty when that folder is unknown.
std::string ModuleBesideExecutable(const char* fileName);

// The file version a module states: on Windows its version resource's, as "1.2.3.4"; elsewhere
// its version note's (module_version_note.h), as "1.2.3". Empty when it has none.
std::string ModuleFileVersion(const char* path);

}  // namespace qxplatform
