// Reads while the Nth allocation fails, for every N until a read needs fewer: each one either
// fails cleanly, for want of memory, or gives the right bitmap, and none leaves memory behind.
#include <gtest/gtest.h>

#include <set>

#include "bitmap/packed_dib.h"
#include "gif_import/frame_assembly.h"
#include "support/broken_gifs.h"
#include "support/counting_allocator.h"
#include "support/gif_bytes.h"
#include "support/plugin_calls.h"

namespace giftest {
namespace {

using giftest::PrintTo;

struct AllocationCase {
  const char* name;
  std::vector<uint8_t> bytes;
  // The reasons the import's own code gives over every failing allocation.
  std::set<ImportFailure> failures;
};

std::vector<uint8_t> TwoImagesWithLocalTables(bool transparent) {
  GifBytes gif;
  gif.Header().Screen(6, 4, 1, FourColours()).ControlExtension(transparent, 2);
  gif.Extension(0xFE, {{'c'}});
  gif.Image({.left = 1,
             .top = 1,
             .width = 4,
             .height = 3,
             .interlaced = true,
             .localTable = FourColours(),
             .pixels = std::vector<uint8_t>(12, 3)});
  gif.ImageDescriptor({.width = 0, .height = 2}).Raw(LzwImageData({1}));
  gif.Image({.width = 6,
             .height = 4,
             .localTable = FourColours(),
             .pixels = std::vector<uint8_t>(24, 2)});
  return gif.Trailer().bytes;
}

// giflib's open does not tell its own lack of memory for the global table from a table cut
// short, so that allocation failing gives the header's reason.
const std::set<ImportFailure> kSingleImageFailures{
    ImportFailure::kNoMemoryInDecoder, ImportFailure::kHeaderUnreadable,
    ImportFailure::kNoMemoryForCanvas, ImportFailure::kNoMemoryForImageDescriptor,
    ImportFailure::kNoMemoryForBitmap};

std::set<ImportFailure> WithScratchRow(std::set<ImportFailure> failures) {
  failures.insert(ImportFailure::kNoMemoryForScratchRow);
  return failures;
}

class AllocationFailure : public ::testing::TestWithParam<AllocationCase> {};

// The export and the import's own code read the file with the same allocation failing: the
// export fails cleanly or gives the right bitmap, and the import names what had no memory.
TEST_P(AllocationFailure, EveryFailingAllocationFailsTheReadCleanly) {
  ScratchFolder folder;
  const qxplatform::WideString path = WidePath(folder.Write("image.gif", GetParam().bytes));
  const std::vector<uint8_t> expected = ReadGif(GetParam().bytes).block;
  ASSERT_FALSE(expected.empty());

  std::set<ImportFailure> failures;
  for (size_t failAt = 1;; ++failAt) {
    SCOPED_TRACE(failAt);
    counting_allocator::Start(failAt);
    const ReadOutcome outcome = ReadWithSentinels(path.c_str());
    bool rightBitmap = false;
    if (outcome.result == S_OK) {
      const counting_allocator::Spare spare;
      rightBitmap = TakeDib(outcome.handle).block == expected;
    }
    const counting_allocator::Counts counts = counting_allocator::Stop();
    EXPECT_EQ(counts.live, 0u);

    counting_allocator::Start(failAt);
    const ImportOutcome imported = ReadFirstImage(path.c_str());
    if (imported.bitmap != nullptr) GlobalFree(imported.bitmap);
    EXPECT_EQ(counting_allocator::Stop().live, 0u);
    EXPECT_EQ(imported.failure == ImportFailure::kNone, outcome.result == S_OK)
        << FailureMessage(imported);

    if (counts.allocations < failAt) {
      EXPECT_EQ(outcome.result, S_OK) << "no allocation failed";
      EXPECT_TRUE(rightBitmap);
      break;
    }
    if (outcome.result == S_OK) {
      // The C library made do without that allocation.
      EXPECT_TRUE(rightBitmap);
      continue;
    }
    EXPECT_TRUE(FailedUntouched(outcome));
    EXPECT_EQ(outcome.lastError, ExpectedLastError(imported.failure));
    failures.insert(imported.failure);
  }
  EXPECT_EQ(failures, GetParam().failures);
}

INSTANTIATE_TEST_SUITE_P(
    Files, AllocationFailure,
    ::testing::Values(AllocationCase{"EightBit", SingleImageGif(3, 2, {0, 1, 2, 3, 0, 1}).bytes,
                                     kSingleImageFailures},
                      AllocationCase{"SeveralImagesEightBit", TwoImagesWithLocalTables(false),
                                     WithScratchRow(kSingleImageFailures)},
                      AllocationCase{"SeveralImagesThirtyTwoBit", TwoImagesWithLocalTables(true),
                                     WithScratchRow(kSingleImageFailures)}),
    CaseName<AllocationCase>);

// The probe allocates nothing, so no allocation that fails can change its answer: it asks for
// none, says the file is a GIF and leaves no descriptor open.
TEST(AllocationFailure, ProbeAllocatesNothing) {
  ScratchFolder folder;
  const qxplatform::WideString path =
      WidePath(folder.Write("image.gif", SingleImageGif(1, 1, {0}).bytes));
  const size_t descriptors = OpenDescriptors();
  counting_allocator::Start(1);
  const ProbeOutcome probe = ProbeFile(path.c_str());
  const counting_allocator::Counts counts = counting_allocator::Stop();
  EXPECT_EQ(counts.allocations, 0u);
  EXPECT_EQ(probe.answer, 1);
  EXPECT_EQ(probe.lastError, ERROR_SUCCESS);
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

TEST(LeftBehind, FailingReadsLeaveNoMemory) {
  ScratchFolder folder;
  for (const BrokenGif& broken : BrokenGifs()) {
    const qxplatform::WideString path = WidePath(folder.Write(broken.name, broken.bytes));
    counting_allocator::Start(0);
    const ReadOutcome outcome = ReadWithSentinels(path.c_str());
    const counting_allocator::Counts counts = counting_allocator::Stop();
    EXPECT_TRUE(FailedUntouched(outcome)) << broken.name;
    EXPECT_EQ(counts.live, 0u) << broken.name;
  }
}

// When closing the decoder fails after the bitmap was made, the read fails, the block is freed
// and nothing reaches the caller.
TEST(LeftBehind, FailedCloseFreesTheBitmapAndStoresNothing) {
  ScratchFolder folder;
  const qxplatform::WideString path =
      WidePath(folder.Write("image.gif", SingleImageGif(2, 2, {0, 1, 2, 3}).bytes));
  counting_allocator::Start(0);
  counting_allocator::FailNextClose();
  const ReadOutcome outcome = ReadWithSentinels(path.c_str());
  const counting_allocator::Counts counts = counting_allocator::Stop();
  EXPECT_TRUE(FailedUntouched(outcome));
  EXPECT_EQ(outcome.lastError, ERROR_READ_FAULT);
  EXPECT_EQ(counts.live, 0u);

  counting_allocator::Start(0);
  counting_allocator::FailNextClose();
  const ImportOutcome imported = ReadFirstImage(path.c_str());
  EXPECT_EQ(counting_allocator::Stop().live, 0u);
  EXPECT_EQ(imported.failure, ImportFailure::kCloseFailed);
  EXPECT_EQ(imported.bitmap, nullptr);
}

TEST(LeftBehind, OversizedBitmapIsRefusedWithoutAllocating) {
  counting_allocator::Start(0);
  const HGLOBAL refused = AllocPackedDib(32, 65535, 16385);
  const counting_allocator::Counts counts = counting_allocator::Stop();
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(counts.allocations, 0u);
}

}  // namespace
}  // namespace giftest
