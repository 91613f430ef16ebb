// What a host needs to load a plug-in module by file name and find its exports by name.
#pragma once

#include <string>
#include <string_view>

#include "qxplatform/file_name.h"
#include "qxplatform/windows_api.h"

namespace qxplatform {

struct PluginModule {
  void* handle;
};

// Called first thing in a host program: on Windows every DLL the process loads by name from then
// on, but for those loaded with search flags of their own, comes from System32, never from the
// current folder, PATH or the program's folder, where a planted DLL of a system name would run.
void LoadLibrariesFromSystem32Only();

// Null handle when the module cannot be loaded; `error` then says why.
PluginModule LoadPluginModule(const char* path, std::string& error);
void* FindPluginExport(PluginModule module, const char* name);
void UnloadPluginModule(PluginModule module);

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
