// The floor of any reader built on giflib's line interface: the same record loop as the plug-in,
// the first image decoded into one flat buffer and the rows of later images into one scratch
// row. The Linux benchmark and the Windows one both time it, each against giflib as its own
// world builds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace qxbench {

struct Freer {
  void operator()(void* memory) const { std::free(memory); }
};

// A malloc'd buffer that keeps its size, so that a later read can reuse it.
struct FloorBuffer {
  std::unique_ptr<uint8_t, Freer> bytes;
  size_t size = 0;
};

// The buffers a floor read decodes into. Fresh ones for each read are what a reader that hands
// its result to a caller must allocate; kept ones show what the allocator costs.
struct FloorBuffers {
  FloorBuffer image;
  FloorBuffer scratch;
  FloorBuffer bgra;  // the first image in 4 bytes a pixel, for the floor of a 32-bit read
};

// Reads the file at `path` into `buffers`, growing them where they are too small. Gives the
// bytes the read needed in them, or 0 when the file does not decode.
size_t ReadWithGiflibAlone(const char* path, FloorBuffers& buffers);

// The same read, then the first image expanded through a 256-entry BGRA table of its colours
// into `buffers.bgra`: the floor of a reader that writes 4 bytes a pixel, as a 32-bit read does.
size_t ReadWithGiflibIntoBgra(const char* path, FloorBuffers& buffers);

}  // namespace qxbench
