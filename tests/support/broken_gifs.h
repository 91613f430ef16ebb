// Files that break a well-formed GIF in one place each, one for every way a read can fail on
// what a file holds, with the reason each must fail for. Every read of one returns E_FAIL and
// stores nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "gif_import/frame_assembly.h"
#include "support/gif_bytes.h"

namespace giftest {

struct BrokenGif {
  const char* name;
  std::vector<uint8_t> bytes;
  ImportFailure failure = ImportFailure::kNone;
  int32_t image = 0;  // as ImportOutcome::image
};

std::vector<BrokenGif> BrokenGifs();

}  // namespace giftest
