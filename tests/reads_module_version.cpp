// Reads a module's file version as gifdib does, in a process that Wine's user32.dll and ole32.dll
// stay out of: both load version.dll themselves, which would hide whether the host layer's own
// load of it takes a planted one beside the program.
#include <windows.h>

#include <cstdio>
#include <string>

#include "qxplatform/plugin_module.h"

// The exit codes; a planted DLL ends the process with its own.
enum ReadOutcome { kStatedVersion, kOtherVersion, kUsage, kVersionDllLoadedBefore };

// Usage: reads_module_version MODULE VERSION
int main(int argc, char** argv) {
  if (argc != 3) return kUsage;
  for (const wchar_t* loadsVersionDll : {L"user32.dll", L"ole32.dll", L"version.dll"}) {
    if (GetModuleHandleW(loadsVersionDll) != nullptr) {
      std::fprintf(stderr, "%ls is loaded before the version is read\n", loadsVersionDll);
      return kVersionDllLoadedBefore;
    }
  }
  const std::string version = qxplatform::ModuleFileVersion(argv[1]);
  if (version != argv[2]) {
    std::fprintf(stderr, "%s has file version '%s', not %s\n", argv[1], version.c_str(), argv[2]);
    return kOtherVersion;
  }
  return kStatedVersion;
}
