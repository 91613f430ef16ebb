// Files that break a well-formed GIF in one place each, one for every way a read can fail on
// what a file holds. Every read of one returns E_FAIL and stores nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "support/gif_bytes.h"

namespace giftest {

struct BrokenGif {
  const char* name;
  std::vector<uint8_t> bytes;
};

std::vector<BrokenGif> BrokenGifs();

}  // namespace giftest
