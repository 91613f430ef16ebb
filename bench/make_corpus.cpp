// Writes the benchmark corpus with giflib's encoder: photo-like pictures of 256 colours, flat
// graphics of a few colours in long runs, interlaced and transparent pictures, an animation and
// small files; then the thumbnail set, in a folder of its own. Pixels come from integer
// arithmetic and a fixed hash, so every run writes the same bytes.
//
// usage: make_corpus OUT_DIR
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "bench/corpus.h"
#include "tools/gif_writer/gif_writer.h"

namespace {

using Pixels = std::vector<GifPixelType>;

uint32_t Hash(uint32_t x, uint32_t y, uint32_t seed) {
  uint32_t h = x * 0x9E3779B1u ^ y * 0x85EBCA77u ^ seed * 0xC2B2AE3Du;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return h;
}

// A smooth field with grain on top, over a palette in which neighbouring indices are neighbouring
// colours: LZW finds short strings only, as in a photograph.
Pixels PhotoPixels(int width, int height, uint32_t seed) {
  Pixels pixels(static_cast<size_t>(width) * static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int u = x * 512 / width;
      const int v = y * 512 / height;
      const int wave = (u + v + static_cast<int>(seed) * 16) % 256;
      const int smooth = (u / 2 + (wave < 128 ? wave : 255 - wave)) % 224;
      // Grain in pairs of pixels, as dithering leaves it.
      const uint32_t noise = Hash(static_cast<uint32_t>(x / 2), static_cast<uint32_t>(y), seed);
      const int grain = static_cast<int>(noise % 16);
      pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] =
          static_cast<GifPixelType>(smooth + grain);
    }
  }
  return pixels;
}

// Bands, a grid of squares and a disc in eight colours: runs of hundreds of pixels.
Pixels FlatPixels(int width, int height) {
  Pixels pixels(static_cast<size_t>(width) * static_cast<size_t>(height));
  const int cell = width / 8;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int dx = x - width / 2;
      const int dy = y - height / 2;
      int index = (y / (height / 4)) % 2;
      if (x % cell > cell / 4 && y % cell > cell / 4 && x % cell < cell * 3 / 4 &&
          y % cell < cell * 3 / 4) {
        index = 2 + (x / cell + y / cell) % 4;
      }
      if (4 * (dx * dx + dy * dy) < width * width / 9) index = 7;
      pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] =
          static_cast<GifPixelType>(index);
    }
  }
  return pixels;
}

std::array<GifColorType, 256> Palette(int entries) {
  std::array<GifColorType, 256> colors{};
  for (int i = 0; i < entries; ++i) {
    colors[static_cast<size_t>(i)] =
        GifColorType{static_cast<GifByteType>(i * 255 / entries),
                     static_cast<GifByteType>(128 + i * 127 / entries),
                     static_cast<GifByteType>(255 - i * 255 / entries)};
  }
  return colors;
}

// The first frame's grain comes from `seed`, each later frame's from the next number.
bool WriteCorpusFile(const std::string& path, const qxbench::CorpusFile& file, uint32_t seed,
                     int& error) {
  using qxbench::Kind;
  const bool flat = file.kind == Kind::kFlat;
  const int frames = file.kind == Kind::kAnimation ? qxbench::kAnimationFrames : 1;
  const int entries = flat ? 8 : 256;
  Pixels pixels;
  for (int frame = 0; frame < frames; ++frame) {
    const Pixels image =
        flat ? FlatPixels(file.width, file.height)
             : PhotoPixels(file.width, file.height, seed + static_cast<uint32_t>(frame));
    pixels.insert(pixels.end(), image.begin(), image.end());
  }
  const std::array<GifColorType, 256> colors = Palette(entries);
  return WriteGifFile(path.c_str(),
                      {.width = file.width,
                       .height = file.height,
                       .colors = std::span(colors).first(static_cast<size_t>(entries)),
                       .pixels = pixels,
                       .frames = frames,
                       .interlaced = file.kind == Kind::kInterlaced,
                       .transparentIndex = file.kind == Kind::kTransparent ? 0 : -1,
                       .delay = 4},
                      error);
}

// Thumbnail `number`: each side anywhere from the least to the most, from the hash; most are
// photo-like, a quarter flat graphics and one in eight has a transparent colour (the 32-bit form).
qxbench::CorpusFile Thumbnail(int number) {
  using qxbench::Kind;
  constexpr uint32_t kSides = qxbench::kThumbnailSideMax - qxbench::kThumbnailSideMin + 1;
  const auto n = static_cast<uint32_t>(number);
  const Kind kind = number % 4 == 0   ? Kind::kFlat
                    : number % 8 == 1 ? Kind::kTransparent
                                      : Kind::kPhoto;
  return {"", kind, qxbench::kThumbnailSideMin + static_cast<int>(Hash(n, 0, 1) % kSides),
          qxbench::kThumbnailSideMin + static_cast<int>(Hash(n, 1, 1) % kSides)};
}

bool Written(const std::string& path, const qxbench::CorpusFile& file, uint32_t seed) {
  int error = 0;
  if (WriteCorpusFile(path, file, seed, error)) return true;
  std::fprintf(stderr, "make_corpus: cannot write %s: %s\n", path.c_str(), GifErrorString(error));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: make_corpus OUT_DIR\n", stderr);
    return 2;
  }
  const std::string folder = argv[1];
  for (const qxbench::CorpusFile& file : qxbench::kCorpus) {
    if (!Written(folder + "/" + file.name + ".gif", file, 0)) return 1;
  }
  std::error_code error;
  std::filesystem::create_directories(folder + "/thumbs", error);
  for (int number = 0; number < qxbench::kThumbnails; ++number) {
    const std::string path = folder + "/" + qxbench::ThumbnailName(number);
    if (!Written(path, Thumbnail(number), static_cast<uint32_t>(number))) return 1;
  }
  return 0;
}
