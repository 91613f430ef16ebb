// Global memory as the plug-in and its hosts rely on it: movable blocks of exactly the size
// asked, zero-filled on request, named by a handle that is not their address, with counted locks.
#include <gtest/gtest.h>

#include <algorithm>

#include "qxplatform/global_block.h"
#ifndef _WIN32
#include "qxplatform/global_memory_count.h"
#endif

namespace {

TEST(GlobalMemory, MovableZeroFilledBlockOfExactlyTheSizeAsked) {
  qxplatform::OwnedGlobalBlock block(GlobalAlloc(GHND, 1000));
  ASSERT_TRUE(block);
  EXPECT_EQ(GlobalSize(block.get()), 1000u);
  auto* bytes = static_cast<unsigned char*>(GlobalLock(block.get()));
  ASSERT_NE(bytes, nullptr);
  EXPECT_NE(static_cast<void*>(bytes), block.get()) << "a handle is not an address";
  EXPECT_TRUE(std::all_of(bytes, bytes + 1000, [](unsigned char b) { return b == 0; }));
  GlobalUnlock(block.get());
}

TEST(GlobalMemory, LocksAreCountedAndGiveTheSameAddress) {
  qxplatform::OwnedGlobalBlock block(GlobalAlloc(GHND, 16));
  void* first = GlobalLock(block.get());
  EXPECT_EQ(GlobalLock(block.get()), first);
  EXPECT_TRUE(GlobalUnlock(block.get())) << "one lock is still held";
  EXPECT_FALSE(GlobalUnlock(block.get())) << "that was the last lock";
  EXPECT_FALSE(GlobalUnlock(block.get())) << "an unlocked block stays unlocked";
}

// The stand-in for builds without Windows: what it refuses (the system's own also gives fixed
// blocks), and the count of live blocks it keeps for leak checks.
#ifndef _WIN32
TEST(GlobalMemory, OnlyMovableBlocksAndFittingSizesAreGiven) {
  EXPECT_EQ(GlobalAlloc(GMEM_ZEROINIT, 16), nullptr) << "a fixed block's handle is its address";
  EXPECT_EQ(GlobalAlloc(GHND | 0x8000u, 16), nullptr);
  EXPECT_EQ(GlobalAlloc(GHND, SIZE_MAX - 8), nullptr);
  EXPECT_EQ(GlobalFree(nullptr), nullptr);
}

TEST(GlobalMemory, LiveBlocksAreCountedUntilFreed) {
  const size_t before = qxplatform_LiveGlobalBlocks();
  HGLOBAL first = GlobalAlloc(GHND, 8);
  HGLOBAL second = GlobalAlloc(GMEM_MOVEABLE, 8);
  EXPECT_EQ(GlobalAlloc(GMEM_ZEROINIT, 8), nullptr);
  EXPECT_EQ(qxplatform_LiveGlobalBlocks(), before + 2);
  GlobalFree(first);
  GlobalFree(nullptr);
  EXPECT_EQ(qxplatform_LiveGlobalBlocks(), before + 1);
  GlobalFree(second);
  EXPECT_EQ(qxplatform_LiveGlobalBlocks(), before);
}
#endif

}  // namespace
