// The plug-in as a host meets it: loaded by file name, exports found by name, and nothing else
// exported.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "qxgif.h"
#include "qxplatform/plugin_module.h"
#include "support/fixtures.h"
#include "support/gif_bytes.h"

namespace giftest {
namespace {

// The three numbers a host compares spell the string it shows.
#define QXGIF_TEST_TEXT(number) #number
#define QXGIF_TEST_SPELLED(major, minor, patch) \
  QXGIF_TEST_TEXT(major) "." QXGIF_TEST_TEXT(minor) "." QXGIF_TEST_TEXT(patch)
static_assert(std::string_view(QXGIF_TEST_SPELLED(QXGIF_VERSION_MAJOR, QXGIF_VERSION_MINOR,
                                                  QXGIF_VERSION_PATCH)) == QXGIF_VERSION_STRING);

// Where the system's tools list a module's symbols to the test itself; Windows builds read the
// DLL's export table with objdump on the build machine instead.
#ifdef QXGIF_NM
// The names of the module's defined dynamic symbols, as the system's tools list them.
std::set<std::string> DefinedDynamicSymbols(const char* module) {
  const std::string command =
      std::string(QXGIF_NM) + " -D --defined-only --format=posix '" + module + "'";
  std::set<std::string> names;
  std::FILE* listing = popen(command.c_str(), "r");
  if (listing == nullptr) return names;
  std::array<char, 512> line{};
  while (std::fgets(line.data(), static_cast<int>(line.size()), listing) != nullptr) {
    const std::string text(line.data());
    names.insert(text.substr(0, text.find(' ')));
  }
  EXPECT_EQ(pclose(listing), 0) << command;
  return names;
}

// The names the build's export list holds, one a line.
std::set<std::string> ListedExports() {
  std::set<std::string> names;
  std::ifstream list(QXGIF_EXPORT_LIST);
  for (std::string name; std::getline(list, name);) names.insert(name);
  return names;
}

TEST(HostModule, ExportsExactlyTheListedEntryPoints) {
  const std::set<std::string> listed = ListedExports();
  EXPECT_EQ(listed.size(), 4u);
  EXPECT_EQ(DefinedDynamicSymbols(QXGIF_PLUGIN_PATH), listed);
}

// The shipped platform library: every symbol with a version, the C API that hosts call in the
// public one, the rest in the private one with C linkage and the library's prefix, and no test
// hook.
TEST(HostModule, PlatformLibraryVersionsEverySymbol) {
  const std::set<std::string> nodes{"QXPLATFORM_1", "QXPLATFORM_PRIVATE"};
  std::set<std::string> nodesDefined;
  std::set<std::string> publicNode;
  for (const std::string& symbol : DefinedDynamicSymbols(QXPLATFORM_LIBRARY_PATH)) {
    SCOPED_TRACE(symbol);
    const size_t at = symbol.find("@@");
    if (at == std::string::npos) {
      // The versions themselves are symbols without one.
      EXPECT_TRUE(nodes.contains(symbol));
      nodesDefined.insert(symbol);
      continue;
    }
    const std::string name = symbol.substr(0, at);
    const std::string version = symbol.substr(at + 2);
    EXPECT_EQ(name.find("LiveGlobalBlocks"), std::string::npos);
    if (version == "QXPLATFORM_1") {
      publicNode.insert(name);
    } else {
      EXPECT_EQ(version, "QXPLATFORM_PRIVATE");
      EXPECT_TRUE(name.starts_with("qxplatform_"));
    }
  }
  EXPECT_EQ(nodesDefined, nodes);
  EXPECT_EQ(publicNode,
            (std::set<std::string>{"GetLastError", "GlobalAlloc", "GlobalFree", "GlobalLock",
                                   "GlobalSize", "GlobalUnlock", "SetLastError"}));
}
#endif

struct LoadedPlugin {
  qxplatform::PluginModule module;
  qxCanReadFileW_fn canRead;
  qxCanSave_fn canSave;
  qxReadImageW_fn read;
  qxWriteImageW_fn write;
};

LoadedPlugin LoadByName() {
  std::string error;
  LoadedPlugin plugin{qxplatform::LoadPluginModule(QXGIF_PLUGIN_PATH, error)};
  EXPECT_NE(plugin.module.handle, nullptr) << error;
  if (plugin.module.handle == nullptr) return plugin;
  plugin.canRead = reinterpret_cast<qxCanReadFileW_fn>(
      qxplatform::FindPluginExport(plugin.module, "qxCanReadFileW"));
  plugin.canSave =
      reinterpret_cast<qxCanSave_fn>(qxplatform::FindPluginExport(plugin.module, "qxCanSave"));
  plugin.read = reinterpret_cast<qxReadImageW_fn>(
      qxplatform::FindPluginExport(plugin.module, "qxReadImageW"));
  plugin.write = reinterpret_cast<qxWriteImageW_fn>(
      qxplatform::FindPluginExport(plugin.module, "qxWriteImageW"));
  return plugin;
}

TEST(HostModule, LoadedByNameAnswersEveryExportAndItsBlockOutlivesIt) {
  ScratchFolder folder;
  const qxplatform::WideString path =
      WidePath(folder.Write("image.gif", SingleImageGif(2, 2, {0, 1, 2, 3}).bytes));
  LoadedPlugin plugin = LoadByName();
  ASSERT_NE(plugin.module.handle, nullptr);
  ASSERT_TRUE(plugin.canRead && plugin.canSave && plugin.read && plugin.write);

  EXPECT_EQ(plugin.canRead(path.c_str()), 1);
  EXPECT_EQ(plugin.canSave(), 0);
  EXPECT_EQ(plugin.write(), E_FAIL);
  // A host may declare more parameters than these read; they are ignored.
  using SaveWithArguments = int32_t (*)(const WCHAR*, int);
  using WriteWithArguments = HRESULT (*)(const WCHAR*, HGLOBAL, void*);
  void* save = qxplatform::FindPluginExport(plugin.module, "qxCanSave");
  void* write = qxplatform::FindPluginExport(plugin.module, "qxWriteImageW");
  EXPECT_EQ(reinterpret_cast<SaveWithArguments>(save)(path.c_str(), 3), 0);
  EXPECT_EQ(reinterpret_cast<WriteWithArguments>(write)(path.c_str(), nullptr, nullptr), E_FAIL);

  const ReadOutcome outcome = ReadThrough(plugin.read, path.c_str());
  ASSERT_EQ(outcome.result, S_OK);
  qxplatform::UnloadPluginModule(plugin.module);

  // The block belongs to the host and lives in the platform's memory, not the plug-in's.
  EXPECT_EQ(TakeDib(outcome.handle).Picture(), (std::vector<uint32_t>{0, 1, 2, 3}));
}

// A host that links nothing of the plug-in reads the reason from the thread's last-error value:
// the system's own on Windows, the platform library's elsewhere.
TEST(HostModule, LastErrorTellsTheReasonsApart) {
  ScratchFolder folder;
  std::vector<uint8_t> cutShort = SingleImageGif(4, 2, Ramp(8, 4)).bytes;
  cutShort.resize(cutShort.size() - 1);
  GifBytes corrupt;
  corrupt.Header().Screen(4, 1, 0, FourColours());
  corrupt.ImageDescriptor({.width = 4, .height = 1}).Raw({8, 3, 0x00, 0xFF, 0x03, 0}).Trailer();
  GifBytes tooLarge;
  tooLarge.Header().Screen(65535, 65535, 0, FourColours()).ControlExtension(true, 0);
  tooLarge.ImageDescriptor({.width = 1, .height = 1}).Raw({2, 0}).Trailer();
  const struct {
    std::filesystem::path file;
    DWORD code;
  } cases[] = {
      {folder.path / "missing.gif", ERROR_FILE_NOT_FOUND},
      {folder.Write("text.gif", std::vector<uint8_t>(32, 't')), ERROR_BAD_FORMAT},
      {folder.Write("cut.gif", cutShort), ERROR_HANDLE_EOF},
      {folder.Write("corrupt.gif", corrupt.bytes), ERROR_INVALID_DATA},
      {folder.Write("large.gif", tooLarge.bytes), ERROR_ARITHMETIC_OVERFLOW},
  };
  LoadedPlugin plugin = LoadByName();
  ASSERT_NE(plugin.module.handle, nullptr);
  for (const auto& c : cases) {
    const ReadOutcome outcome = ReadThrough(plugin.read, WidePath(c.file).c_str());
    EXPECT_TRUE(FailedUntouched(outcome)) << c.file;
    EXPECT_EQ(outcome.lastError, c.code) << c.file;
  }
  const ReadOutcome good = ReadThrough(
      plugin.read, WidePath(folder.Write("good.gif", SingleImageGif(1, 1, {0}).bytes)).c_str());
  ASSERT_EQ(good.result, S_OK);
  EXPECT_EQ(good.lastError, ERROR_SUCCESS);
  TakeDib(good.handle);
  qxplatform::UnloadPluginModule(plugin.module);
}

#ifndef _WIN32
// A host that links nothing of ours finds the platform library's C API through the plug-in's own
// handle, as the library the plug-in loaded.
TEST(HostModule, HandleReachesThePlatformFunctions) {
  ScratchFolder folder;
  const qxplatform::WideString path =
      WidePath(folder.Write("image.gif", SingleImageGif(2, 1, {0, 1}).bytes));
  LoadedPlugin plugin = LoadByName();
  ASSERT_NE(plugin.module.handle, nullptr);
  for (const char* name : {"GlobalAlloc", "GlobalLock", "GlobalUnlock", "GlobalFree", "GlobalSize",
                           "GetLastError", "SetLastError"}) {
    EXPECT_NE(qxplatform::FindPluginExport(plugin.module, name), nullptr) << name;
  }
  // Taken from the plug-in's handle, GlobalFree stays valid after the plug-in is unloaded.
  using GlobalFreeFunction = HGLOBAL (*)(HGLOBAL);
  const auto freeBlock = reinterpret_cast<GlobalFreeFunction>(
      qxplatform::FindPluginExport(plugin.module, "GlobalFree"));
  const ReadOutcome outcome = ReadThrough(plugin.read, path.c_str());
  ASSERT_EQ(outcome.result, S_OK);
  qxplatform::UnloadPluginModule(plugin.module);
  ASSERT_NE(freeBlock, nullptr);
  EXPECT_EQ(freeBlock(outcome.handle), nullptr);
}
#endif

TEST(HostModule, LoadsAndUnloadsRepeatedly) {
  for (int i = 0; i < 20; ++i) {
    LoadedPlugin plugin = LoadByName();
    ASSERT_NE(plugin.module.handle, nullptr);
    EXPECT_EQ(plugin.canSave(), 0);
    qxplatform::UnloadPluginModule(plugin.module);
  }
}

}  // namespace
}  // namespace giftest
