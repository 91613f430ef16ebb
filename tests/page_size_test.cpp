// The huge page size for page sizes other than the build machine's (qemu-user runs every
// architecture with the host's 4 KiB pages): the kernel's hpage_pmd_size of POWER and 64-bit Arm
// kernels with 16 KiB and 64 KiB pages, read from a fake sysfs file with the page size given.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "qxplatform/global_memory_count.h"
#include "support/fixtures.h"

namespace {

constexpr size_t kKiB = size_t{1} << 10;
constexpr size_t kMiB = size_t{1} << 20;

struct PageCase {
  size_t page;
  const char* text;  // what hpage_pmd_size holds
  size_t hugePage;   // the mapping's unit taken from it
};

// A unit below the page is no huge page (2 MiB instead); one of a page or more is taken up to
// 32 MiB, so that 64 KiB-page Arm's 512 MiB never becomes a block's unit.
constexpr PageCase kCases[] = {
    {4 * kKiB, "4096\n", 4 * kKiB},       {4 * kKiB, "32768\n", 32 * kKiB},
    {64 * kKiB, "32768\n", 2 * kMiB},     {64 * kKiB, "65536\n", 64 * kKiB},
    {64 * kKiB, "2097152\n", 2 * kMiB},   {64 * kKiB, "16777216\n", 16 * kMiB},
    {64 * kKiB, "536870912\n", 2 * kMiB}, {16 * kKiB, "8192\n", 2 * kMiB},
    {16 * kKiB, "33554432\n", 32 * kMiB}, {16 * kKiB, "67108864\n", 2 * kMiB},
};

TEST(HugePageSize, IsReadForThePageSizeGiven) {
  const giftest::ScratchFolder sysfs;
  for (const PageCase& c : kCases) {
    const std::string text = c.text;
    const auto file = sysfs.Write("hpage_pmd_size", {text.begin(), text.end()});
    EXPECT_EQ(qxplatform_HugePageSizeForPages(file.c_str(), c.page), c.hugePage)
        << "page " << c.page << ", " << text;
  }
}

}  // namespace
