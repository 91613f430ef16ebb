// Loading a plug-in module with the system loader by its UTF-16 file name; names travel as UTF-8
// inside the host, so the system converts them at this edge.
#include "qxplatform/plugin_module.h"

#include <winver.h>

#include <climits>
#include <cstring>

namespace qxplatform {

std::string SystemMessage(DWORD code) {
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message =
      length != 0 ? std::string(text, length) : "system error " + std::to_string(code);
  LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.pop_back();
  }
  return message;
}

WideString FullPath(const WideString& path) {
  WideString full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return {};
    // Too small, the length asked for counts the terminator; fitting, it does not.
    const bool fits = length < full.size();
    full.resize(length);
    if (fits) return full;
  }
}

PluginModule LoadPluginModule(const char* path, std::string& error) {
  WideString wide;
  if (!WideFileName(path, wide)) {
    error = "the file name is not valid UTF-8";
    return PluginModule{nullptr};
  }
  // A bare name is looked for in the program's own folder and System32 only,
  // never in the current folder or PATH, where a planted file of that name would be loaded;
  // a path is made full, so that the module's own imports come from its folder and System32.
  HMODULE module = nullptr;
  if (wide.find_first_of(L"\\/:") == WideString::npos) {
    module = LoadLibraryExW(wide.c_str(), nullptr,
                            LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  } else if (const WideString full = FullPath(wide); !full.empty()) {
    module = LoadLibraryExW(full.c_str(), nullptr,
                            LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  }
  if (module == nullptr) error = SystemMessage(GetLastError());
  return PluginModule{module};
}

void* FindPluginExport(PluginModule module, const char* name) {
  const FARPROC function = GetProcAddress(static_cast<HMODULE>(module.handle), name);
  void* address = nullptr;
  static_assert(sizeof address == sizeof function);
  std::memcpy(&address, &function, sizeof address);
  return address;
}

void UnloadPluginModule(PluginModule module) {
  if (module.handle != nullptr) FreeLibrary(static_cast<HMODULE>(module.handle));
}

bool WideFileName(std::string_view name, WideString& wide) {
  wide.clear();
  if (name.empty()) return true;
  if (name.size() > INT_MAX) return false;
  const int bytes = static_cast<int>(name.size());
  const int units =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), bytes, nullptr, 0);
  if (units == 0) return false;
  wide.resize(static_cast<size_t>(units));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), bytes, wide.data(),
                             units) == units;
}

std::string ModuleBesideExecutable(const char* fileName) {
  // GetModuleFileNameW truncates silently when the buffer is full, so grow until it is not.
  WideString executable(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, executable.data(), static_cast<DWORD>(executable.size()));
    if (length == 0) return {};
    if (length < executable.size()) {
      executable.resize(length);
      break;
    }
    executable.resize(executable.size() * 2);
  }
  const size_t separator = executable.find_last_of(L"\\/");
  if (separator == WideString::npos) return {};
  const int units = static_cast<int>(separator + 1);
  const int bytes =
      WideCharToMultiByte(CP_UTF8, 0, executable.data(), units, nullptr, 0, nullptr, nullptr);
  if (bytes == 0) return {};
  std::string folder(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, executable.data(), units, folder.data(), bytes, nullptr, nullptr);
  return folder + fileName;
}

void LoadLibrariesFromSystem32Only() { SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32); }

namespace {

// version.dll is no Known DLL: imported at load, the loader would look for it in the program's
// folder first, where a planted one would run. So it is loaded here from System32 alone.
struct SystemModule {
  explicit SystemModule(const wchar_t* name)
      : handle(LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {}
  ~SystemModule() {
    if (handle != nullptr) FreeLibrary(handle);
  }
  SystemModule(const SystemModule&) = delete;
  SystemModule& operator=(const SystemModule&) = delete;

  // The export `name` as the function type `Function`; null when the module or export is missing.
  template <typename Function>
  Function* Find(const char* name) const {
    if (handle == nullptr) return nullptr;
    const FARPROC found = GetProcAddress(handle, name);
    Function* function = nullptr;
    static_assert(sizeof function == sizeof found);
    std::memcpy(&function, &found, sizeof function);
    return function;
  }

  HMODULE handle;
};

}  // namespace

std::string ModuleFileVersion(const char* path) {
  WideString wide;
  if (!WideFileName(path, wide)) return {};
  const SystemModule version(L"version.dll");
  auto* const infoSize = version.Find<decltype(GetFileVersionInfoSizeW)>("GetFileVersionInfoSizeW");
  auto* const info = version.Find<decltype(GetFileVersionInfoW)>("GetFileVersionInfoW");
  auto* const query = version.Find<decltype(VerQueryValueW)>("VerQueryValueW");
  if (infoSize == nullptr || info == nullptr || query == nullptr) return {};
  DWORD ignored = 0;
  const DWORD size = infoSize(wide.c_str(), &ignored);
  if (size == 0) return {};
  std::string resource(size, '\0');
  if (!info(wide.c_str(), 0, size, resource.data())) return {};
  void* fixed = nullptr;
  UINT length = 0;
  if (!query(resource.data(), L"\\", &fixed, &length) || length < sizeof(VS_FIXEDFILEINFO)) {
    return {};
  }
  const auto* stated = static_cast<const VS_FIXEDFILEINFO*>(fixed);
  return std::to_string(HIWORD(stated->dwFileVersionMS)) + "." +
         std::to_string(LOWORD(stated->dwFileVersionMS)) + "." +
         std::to_string(HIWORD(stated->dwFileVersionLS)) + "." +
         std::to_string(LOWORD(stated->dwFileVersionLS));
}

}  // namespace qxplatform
