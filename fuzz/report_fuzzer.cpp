// Reads the input through the import's own code, as gifdib does after the plug-in answered: the
// reason's words and system error code, and, for a file that reads, the description that the
// records alone give, which must be the one the whole read saw. What gifdib prints of the
// description is gifdib's own, and its tests'.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/memory_file.h"
#include "gif_import/frame_assembly.h"
#include "qxplatform/global_block.h"

namespace {

using qxfuzz::Require;

// Bigger screens cost seconds and gigabytes per input; the tests cover them.
constexpr uint64_t kLargestScreen = uint64_t{1} << 16;

bool SameDescription(const GifDescription& a, const GifDescription& b) {
  return a.screenWidth == b.screenWidth && a.screenHeight == b.screenHeight &&
         a.background == b.background && a.imageCount == b.imageCount &&
         std::memcmp(&a.firstImage, &b.firstImage, sizeof a.firstImage) == 0 &&
         a.firstImageInterlaced == b.firstImageInterlaced && a.colourTable == b.colourTable &&
         a.colourTableEntries == b.colourTableEntries && a.transparentIndex == b.transparentIndex;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 10) {
    const uint64_t width = data[6] | data[7] << 8;
    const uint64_t height = data[8] | data[9] << 8;
    if (width * height > kLargestScreen) return 0;
  }
  const WCHAR* name = qxfuzz::MemoryFileWith(data, size);
  const ImportOutcome read = ReadFirstImage(name);
  const qxplatform::OwnedGlobalBlock bitmap(read.bitmap);
  const bool succeeded = read.failure == ImportFailure::kNone;
  Require(succeeded == (bitmap != nullptr), "a bitmap exactly when the read succeeds");
  Require((SystemErrorFor(read) == ERROR_SUCCESS) == succeeded,
          "a code other than ERROR_SUCCESS exactly when the read fails");
  Require(!FailureMessage(read).empty(), "every reason has words");

  const ImportOutcome described = DescribeGif(name);
  Require(described.bitmap == nullptr, "the description makes no bitmap");
  if (succeeded) {
    Require(described.failure == ImportFailure::kNone, "a file that reads is described");
    Require(SameDescription(described.description, read.description),
            "the records alone give the description the whole read saw");
  }
  return 0;
}
