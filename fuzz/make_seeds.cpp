// Writes the fuzzers' seed inputs into the folder named by the argument: the test suite's
// broken files and small well-formed ones that reach every kind of record.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/broken_gifs.h"
#include "support/gif_bytes.h"

namespace {

using giftest::GifBytes;

// Builds each file in memory by chaining record writers on a GifBytes, then pairs its bytes with
// the name that main turns into a file name.
std::vector<giftest::BrokenGif> WellFormed() {
  using giftest::FourColours;
  using giftest::Ramp;
  GifBytes transparent;
  // The image starts at column 1 and is 4 wide, so it ends at the right edge of the 5-wide screen
  // and leaves column 0 uncovered.
  transparent.Header().Screen(5, 3, 1, FourColours()).ControlExtension(true, 2);
  transparent.Image({.left = 1, .width = 4, .height = 3, .pixels = Ramp(12, 4)}).Trailer();

  GifBytes interlaced;
  // Nine rows give every interlace pass work: rows 0 and 8, then 4, then 2 and 6, then the odd
  // ones.
  interlaced.Header("GIF87a").Screen(3, 9, 0, FourColours());
  interlaced.Image({.width = 3, .height = 9, .interlaced = true, .pixels = Ramp(27, 4)});
  interlaced.Trailer();

  GifBytes animation;
  animation.Header().Screen(4, 4, 0, FourColours());
  animation.Extension(0xFF, {{'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'}, {1, 0, 0}});
  animation.ControlExtension(true, 0).Extension(0xFE, {{'h', 'i'}});
  animation.Image({.width = 4, .height = 4, .localTable = FourColours(), .pixels = Ramp(16, 4)});
  // A plain text extension opens with a 12-byte block, here all zero, before its text.
  animation.ControlExtension(false, 1).Extension(0x01, {std::vector<uint8_t>(12, 0), {'t'}});
  animation.Image({.left = 1, .top = 1, .width = 2, .height = 2, .pixels = Ramp(4, 3)});
  // Zero columns by one row: the descriptor and its LZW data are written separately for an image
  // that holds no pixels.
  animation.ImageDescriptor({.width = 0, .height = 1}).Raw(giftest::LzwImageData({0}));
  // Wider than the later image before it, through the same scratch row.
  animation.Image({.width = 4, .height = 4, .pixels = Ramp(16, 2)});
  animation.Trailer();

  GifBytes noImage;
  noImage.Header().Screen(2, 2, 3, FourColours()).Trailer();

  return {{"single", giftest::SingleImageGif(4, 2, Ramp(8, 4)).bytes},
          {"transparent", transparent.bytes},
          {"interlaced", interlaced.bytes},
          {"animation", animation.bytes},
          {"no-image", noImage.bytes}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds FOLDER\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  std::vector<giftest::BrokenGif> seeds = WellFormed();
  for (giftest::BrokenGif& broken : giftest::BrokenGifs()) seeds.push_back(std::move(broken));
  for (const giftest::BrokenGif& seed : seeds) {
    // Binary mode keeps Windows from expanding each 0x0A byte to two. Opening truncates, so a
    // repeated seed name would replace the earlier file.
    std::ofstream out(folder / (std::string(seed.name) + ".gif"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(seed.bytes.data()),
              static_cast<std::streamsize>(seed.bytes.size()));
    // Also catches a failed open, which leaves the stream in a failed state; seeds already written
    // stay in the folder.
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", seed.name);
      return 1;
    }
  }
  return 0;
}
