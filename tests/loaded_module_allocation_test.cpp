// The plug-in as a host that only loads it meets it: the platform library comes in with the
// plug-in, after the program started, and links into nothing else of the program.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <thread>

#include "qxgif.h"
#include "qxplatform/file_name.h"
#include "support/counting_allocator.h"

namespace giftest {
namespace {

using GetLastErrorFn = DWORD (*)();

// Each thread's first probe allocates nothing either, not even for the thread's last-error
// value. The plug-in's own file is probed: it opens, is read and is no GIF.
TEST(LoadedModule, FirstProbeOnANewThreadAllocatesNothing) {
  void* module = dlopen(QXGIF_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  const auto probe = reinterpret_cast<qxCanReadFileW_fn>(dlsym(module, "qxCanReadFileW"));
  const auto lastError = reinterpret_cast<GetLastErrorFn>(dlsym(module, "GetLastError"));
  ASSERT_NE(probe, nullptr);
  ASSERT_NE(lastError, nullptr);
  qxplatform::WideString path;
  qxplatform::WideFileName(QXGIF_PLUGIN_PATH, path);
  std::thread([&] {
    counting_allocator::Start(1);
    const int32_t answer = probe(path.c_str());
    const counting_allocator::Counts counts = counting_allocator::Stop();
    EXPECT_EQ(counts.allocations, 0u);
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(lastError(), ERROR_BAD_FORMAT);
  }).join();
  dlclose(module);
}

}  // namespace
}  // namespace giftest
