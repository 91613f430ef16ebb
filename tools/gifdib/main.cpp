// gifdib: a command-line host for the GIF import plug-in. It loads the module by file name and
// calls its exports by name, as any host does, then reports on or converts what a read returns.
// The plug-in answers S_OK or E_FAIL and leaves a system error code as the thread's last-error
// value; the import's own code, linked in and run once more on the file, tells in words why a
// read failed and what the file holds.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gif_import/frame_assembly.h"
#include "image_files.h"
#include "import_report.h"
#include "printable_name.h"
#include "qxgif.h"
#include "qxplatform/file_open.h"
#include "qxplatform/global_block.h"
#include "qxplatform/plugin_module.h"

namespace {

constexpr int kSucceeded = 0;
constexpr int kFailed = 1;
constexpr int kUsageError = 2;

constexpr char kDefaultPlugin[] = QXGIF_PLUGIN_FILE_NAME;
// Where the install puts the plug-in, from gifdib's own folder.
constexpr char kInstalledPlugin[] = QXGIF_INSTALLED_PLUGIN;

constexpr char kUsage[] =
    "usage: gifdib [--plugin PATH] COMMAND ARGUMENTS\n"
    "  probe FILE...      tell for each FILE whether the plug-in can read it: yes or no\n"
    "  info FILE          read FILE and describe the bitmap the plug-in returns\n"
    "  convert FILE OUT   read FILE and write it to OUT, a .bmp or .png file\n"
    "  --plugin PATH      the plug-in module to load (default: " QXGIF_PLUGIN_FILE_NAME
    " beside gifdib,\n"
    "                     else " QXGIF_INSTALLED_PLUGIN
    " from gifdib's folder)\n"
    "  --version          show gifdib's version and the plug-in module it loads\n"
    "  --help             show this text\n";

// Messages carry file names and arguments, which may hold any character.
void Complain(const std::string& message) {
  std::fprintf(stderr, "gifdib: %s\n", PrintableName(message).c_str());
}

struct ModuleUnloader {
  void operator()(void* handle) const { qxplatform::UnloadPluginModule({handle}); }
};
using ModuleGuard = std::unique_ptr<void, ModuleUnloader>;

// The loaded module and the exports a host calls.
struct Plugin {
  ModuleGuard module;
  qxCanReadFileW_fn canReadFile = nullptr;
  qxReadImageW_fn readImage = nullptr;
};

template <typename Function>
bool FindExport(const ModuleGuard& module, const char* name, Function& function) {
  function = reinterpret_cast<Function>(qxplatform::FindPluginExport({module.get()}, name));
  return function != nullptr;
}

bool LoadPlugin(const std::string& path, Plugin& plugin) {
  std::string error;
  plugin.module.reset(qxplatform::LoadPluginModule(path.c_str(), error).handle);
  if (!plugin.module) {
    Complain("cannot load plug-in " + path + ": " + error);
    return false;
  }
  // Every export is required: a module without all four is not this plug-in.
  qxCanSave_fn canSave = nullptr;
  qxWriteImageW_fn writeImage = nullptr;
  const char* missing = nullptr;
  if (!FindExport(plugin.module, "qxCanReadFileW", plugin.canReadFile)) {
    missing = "qxCanReadFileW";
  } else if (!FindExport(plugin.module, "qxCanSave", canSave)) {
    missing = "qxCanSave";
  } else if (!FindExport(plugin.module, "qxReadImageW", plugin.readImage)) {
    missing = "qxReadImageW";
  } else if (!FindExport(plugin.module, "qxWriteImageW", writeImage)) {
    missing = "qxWriteImageW";
  }
  if (missing != nullptr) {
    Complain("plug-in " + path + " has no export " + missing);
    return false;
  }
  return true;
}

// Only Windows refuses a name, one that is not UTF-8; Linux has a UTF-16 form for every name.
bool WideName(const std::string& name, qxplatform::WideString& wide) {
  if (qxplatform::WideFileName(name, wide)) return true;
  Complain(name + ": the file name is not valid UTF-8");
  return false;
}

// The probe's code says why it answered no: a file that is not a GIF is an answer, any other
// reason is an error, told here, and the result is true. For a file that cannot be opened, the
// system's words come from the plug-in's own open, which waits for no FIFO's writer and keeps
// regular files only.
bool ReportProbeError(const std::string& name, const qxplatform::WideString& wide, DWORD code) {
  if (code == ERROR_BAD_FORMAT) return false;  // it opens, and does not begin with "GIF8"
  std::FILE* stream = qxplatform_OpenReadStreamW(wide.c_str());
  const int errorNumber = errno;
  if (stream != nullptr) {
    std::fclose(stream);
    Complain(name + ": the probe answered no" + SystemErrorNote(code));
    return true;
  }
  Complain("cannot read " + name + ": " + std::strerror(errorNumber) + SystemErrorNote(code));
  return true;
}

// What one successful read returned, and the name it was given.
struct ReadResult {
  qxplatform::WideString wideName;
  qxplatform::OwnedGlobalBlock block;
  int32_t resolutionX = 0;
  int32_t resolutionY = 0;
};

// The import's own code, read once more for the words the plug-in's code does not give; the
// bitmap it makes is not needed.
ImportOutcome ReadAgain(const qxplatform::WideString& wide) {
  ImportOutcome outcome = ReadFirstImage(wide.c_str());
  const qxplatform::OwnedGlobalBlock unused(outcome.bitmap);
  outcome.bitmap = nullptr;
  return outcome;
}

bool ReadImage(const Plugin& plugin, const std::string& name, ReadResult& result) {
  const qxplatform::WideString& wide = result.wideName;
  if (!WideName(name, result.wideName)) return false;
  HGLOBAL handle = nullptr;
  const HRESULT status =
      plugin.readImage(wide.c_str(), &handle, &result.resolutionX, &result.resolutionY);
  if (status == E_FAIL) {
    const std::string code = SystemErrorNote(GetLastError());
    const ImportOutcome outcome = ReadAgain(wide);
    if (outcome.failure == ImportFailure::kNone) {
      Complain(name + ": the plug-in answered E_FAIL" + code +
               ", yet its import code reads the file");
    } else {
      Complain(name + ": the plug-in answered E_FAIL: " + FailureMessage(outcome) + code);
    }
    return false;
  }
  if (status != S_OK) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08" PRIX32, static_cast<uint32_t>(status));
    Complain(name + ": the read failed with " + code);
    return false;
  }
  result.block.reset(handle);
  if (!result.block) {
    Complain(name + ": the plug-in reported success but returned no bitmap");
    return false;
  }
  return true;
}

// Finds the bitmap's parts in the block that `lock` holds locked.
bool OpenBitmap(const std::string& name, const qxplatform::GlobalBlockLock& lock, PackedDib& dib) {
  const auto* bytes = lock.As<const uint8_t>();
  if (bytes == nullptr) {
    Complain(name + ": the bitmap block cannot be locked");
    return false;
  }
  std::string problem;
  if (!ParsePackedDib(bytes, GlobalSize(lock.block), dib, problem)) {
    Complain(name + ": unusable bitmap: " + problem);
    return false;
  }
  return true;
}

int Probe(const Plugin& plugin, std::span<const std::string> names) {
  int exitCode = kSucceeded;
  for (const std::string& name : names) {
    qxplatform::WideString wide;
    if (!WideName(name, wide)) {
      exitCode = kFailed;
      continue;
    }
    const bool canRead = plugin.canReadFile(wide.c_str()) != 0;
    const DWORD code = GetLastError();
    std::printf("%s: %s\n", PrintableName(name).c_str(), canRead ? "yes" : "no");
    if (!canRead) {
      std::fflush(stdout);
      if (ReportProbeError(name, wide, code)) exitCode = kFailed;
    }
  }
  return exitCode;
}

// Prints what the plug-in's bitmap says of itself.
bool PrintBitmap(const std::string& name, const ReadResult& result) {
  const qxplatform::GlobalBlockLock lock(result.block.get());
  PackedDib dib{};
  if (!OpenBitmap(name, lock, dib)) return false;
  const BITMAPINFOHEADER& header = dib.header;
  std::printf(
      "result: S_OK\n"
      "width: %" PRId32
      "\n"
      "height: %" PRId32
      "\n"
      "bits per pixel: %u\n"
      "colour table entries: %" PRIu32
      "\n"
      "transparent colour: %s\n"
      "resolution x: %" PRId32
      "\n"
      "resolution y: %" PRId32
      "\n"
      "block size: %zu\n",
      // LONG and DWORD are 32 bits everywhere, but long on Windows.
      static_cast<int32_t>(header.biWidth), static_cast<int32_t>(header.biHeight),
      unsigned{header.biBitCount}, static_cast<uint32_t>(header.biClrUsed),
      header.biBitCount == 32 ? "yes" : "no", result.resolutionX, result.resolutionY,
      dib.blockSize);
  return true;
}

// The bitmap goes before the file is read again, so that no more memory is held than one read
// needs; the second pass reads the records alone, without their pixels.
int Info(const Plugin& plugin, const std::string& name) {
  ReadResult result;
  if (!ReadImage(plugin, name, result)) return kFailed;
  if (!PrintBitmap(name, result)) return kFailed;
  result.block.reset();
  const ImportOutcome outcome = DescribeGif(result.wideName.c_str());
  if (outcome.failure != ImportFailure::kNone) {
    Complain(name + ": the import code cannot read the file again: " + FailureMessage(outcome));
    return kFailed;
  }
  PrintDescription(outcome.description);
  return kSucceeded;
}

int Convert(const Plugin& plugin, const std::string& name, const std::string& output) {
  const ImageFormat format = FormatForName(output);
  if (format == ImageFormat::kUnknown) {
    Complain(output + ": the output name must end in .bmp or .png");
    return kUsageError;
  }
  ReadResult result;
  if (!ReadImage(plugin, name, result)) return kFailed;
  const qxplatform::GlobalBlockLock lock(result.block.get());
  PackedDib dib{};
  if (!OpenBitmap(name, lock, dib)) return kFailed;
  std::string error;
  if (!WriteImageFile(output, format, dib, error)) {
    Complain(error);
    return kFailed;
  }
  return kSucceeded;
}

// The operands each command takes: at least `least`, at most `most` (-1: no limit).
struct CommandShape {
  std::string_view name;
  int least;
  int most;
};
constexpr CommandShape kCommands[] = {
    {"probe", 1, -1}, {"info", 1, 1}, {"convert", 2, 2}, {"--version", 0, 0}};

// The module beside gifdib, as in a build folder or on Windows, else the installed one.
std::string DefaultPluginPath() {
  std::string beside = qxplatform::ModuleBesideExecutable(kDefaultPlugin);
  std::error_code error;
  if (beside.empty() || std::filesystem::exists(beside, error)) return beside;
  return qxplatform::ModuleBesideExecutable(kInstalledPlugin);
}

// The module's path and its version's text come from outside, as file names do.
int PrintVersion(const std::string& pluginPath) {
  std::printf("gifdib %s\nplug-in: %s", QXGIF_VERSION_STRING, PrintableName(pluginPath).c_str());
  const std::string fileVersion = qxplatform::ModuleFileVersion(pluginPath.c_str());
  if (!fileVersion.empty()) std::printf(", file version %s", PrintableName(fileVersion).c_str());
  std::printf("\n");
#ifdef QXGIF_VENDORED_VERSIONS
  // The libraries built into this program from Debian's source packages.
  std::printf("built with: %s\n", QXGIF_VENDORED_VERSIONS);
#endif
  return kSucceeded;
}

int Run(std::span<const std::string> arguments) {
  if (arguments.empty()) {
    std::fputs(kUsage, stderr);
    return kUsageError;
  }
  std::string pluginPath;
  size_t at = 0;
  for (; at < arguments.size() && arguments[at].starts_with("-"); ++at) {
    const std::string& option = arguments[at];
    if (option == "--help" || option == "-h") {
      std::fputs(kUsage, stdout);
      return kSucceeded;
    }
    if (option == "--version") break;  // taken as a command below
    if (option != "--plugin") {
      Complain("unknown option " + option + " (see gifdib --help)");
      return kUsageError;
    }
    if (++at == arguments.size()) {
      Complain("--plugin needs a path");
      return kUsageError;
    }
    pluginPath = arguments[at];
  }
  if (at == arguments.size()) {
    Complain("no command (see gifdib --help)");
    return kUsageError;
  }

  const std::string& command = arguments[at];
  const std::span<const std::string> operands = arguments.subspan(at + 1);
  const CommandShape* shape = nullptr;
  for (const CommandShape& candidate : kCommands) {
    if (candidate.name == command) shape = &candidate;
  }
  if (shape == nullptr) {
    Complain("unknown command " + command + " (see gifdib --help)");
    return kUsageError;
  }
  const auto count = static_cast<int>(operands.size());
  if (count < shape->least || (shape->most != -1 && count > shape->most)) {
    Complain("wrong number of arguments for " + command + " (see gifdib --help)");
    return kUsageError;
  }

  if (pluginPath.empty()) {
    pluginPath = DefaultPluginPath();
    if (pluginPath.empty()) {
      Complain(std::string("cannot find the folder of gifdib to load ") + kDefaultPlugin +
               " from; use --plugin");
      return kFailed;
    }
  }
  Plugin plugin;
  if (!LoadPlugin(pluginPath, plugin)) return kFailed;
  if (command == "--version") return PrintVersion(pluginPath);

  if (command == "probe") return Probe(plugin, operands);
  if (command == "info") return Info(plugin, operands[0]);
  return Convert(plugin, operands[0], operands[1]);
}

// What gifdib prints on standard output is its result, so output that cannot take it (a full
// disk, a closed descriptor) is a failed write, whatever the command. An earlier failed flush
// leaves the stream's error flag set.
bool FinishStandardOutput() {
  errno = 0;
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return true;
  const int reason = errno;
  Complain(std::string("cannot write standard output") +
           (reason == 0 ? "" : std::string(": ") + std::strerror(reason)));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  qxplatform::LoadLibrariesFromSystem32Only();
  std::vector<std::string> arguments(argv + 1, argv + argc);
  const int exitCode = Run(arguments);
  if (!FinishStandardOutput() && exitCode == kSucceeded) return kFailed;
  return exitCode;
}
