// Writes the benchmark corpus with giflib's encoder: photo-like pictures of 256 colours, flat
// graphics of a few colours in long runs, an interlaced and a transparent picture, an animation
// and a tiny file. Pixels come from integer arithmetic and a fixed hash, so every run writes the
// same bytes.
//
// usage: make_corpus OUT_DIR
#include <gif_lib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/corpus.h"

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

struct ColorMapFreer {
  void operator()(ColorMapObject* map) const { GifFreeMapObject(map); }
};
using ColorMap = std::unique_ptr<ColorMapObject, ColorMapFreer>;

ColorMap Palette(int entries) {
  std::array<GifColorType, 256> colors{};
  for (int i = 0; i < entries; ++i) {
    colors[static_cast<size_t>(i)] =
        GifColorType{static_cast<GifByteType>(i * 255 / entries),
                     static_cast<GifByteType>(128 + i * 127 / entries),
                     static_cast<GifByteType>(255 - i * 255 / entries)};
  }
  return ColorMap(GifMakeMapObject(entries, colors.data()));
}

struct Picture {
  int width;
  int height;
  int colors;  // a power of two
  bool interlaced = false;
  int transparentIndex = -1;
  int frames = 1;
  bool flat = false;
};

// Rows in the order the file stores them: giflib's encoder takes interlaced rows pass by pass.
std::vector<int> StoredRowOrder(int height, bool interlaced) {
  std::vector<int> order;
  constexpr std::array<std::array<int, 2>, 4> kPasses{{{0, 8}, {4, 8}, {2, 4}, {1, 2}}};
  for (const auto& [first, step] : kPasses) {
    for (int row = first; row < height; row += interlaced ? step : 1) order.push_back(row);
    if (!interlaced) break;
  }
  return order;
}

bool PutControlExtension(GifFileType* encoder, const Picture& picture) {
  if (picture.transparentIndex == -1 && picture.frames == 1) return true;
  const GraphicsControlBlock control{.DisposalMode = DISPOSE_DO_NOT,
                                     .UserInputFlag = false,
                                     .DelayTime = 4,
                                     .TransparentColor = picture.transparentIndex};
  std::array<GifByteType, 4> bytes{};
  const size_t length = EGifGCBToExtension(&control, bytes.data());
  return EGifPutExtension(encoder, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length),
                          bytes.data()) != GIF_ERROR;
}

bool PutFrame(GifFileType* encoder, const Picture& picture, uint32_t seed) {
  const Pixels pixels = picture.flat ? FlatPixels(picture.width, picture.height)
                                     : PhotoPixels(picture.width, picture.height, seed);
  if (!PutControlExtension(encoder, picture)) return false;
  if (EGifPutImageDesc(encoder, 0, 0, picture.width, picture.height, picture.interlaced, nullptr) ==
      GIF_ERROR) {
    return false;
  }
  for (const int row : StoredRowOrder(picture.height, picture.interlaced)) {
    auto* line = const_cast<GifPixelType*>(pixels.data()) +
                 static_cast<size_t>(row) * static_cast<size_t>(picture.width);
    if (EGifPutLine(encoder, line, picture.width) == GIF_ERROR) return false;
  }
  return true;
}

struct EncoderCloser {
  void operator()(GifFileType* encoder) const {
    int error = 0;
    EGifCloseFile(encoder, &error);
  }
};

bool WritePicture(const std::string& path, const Picture& picture) {
  int error = 0;
  std::unique_ptr<GifFileType, EncoderCloser> encoder(
      EGifOpenFileName(path.c_str(), false, &error));
  const ColorMap map = Palette(picture.colors);
  if (!encoder || !map) return false;
  EGifSetGifVersion(encoder.get(), true);
  int bits = 1;
  while ((1 << bits) < picture.colors) ++bits;
  bool written = EGifPutScreenDesc(encoder.get(), picture.width, picture.height, bits, 0,
                                   map.get()) != GIF_ERROR;
  for (int frame = 0; written && frame < picture.frames; ++frame) {
    written = PutFrame(encoder.get(), picture, static_cast<uint32_t>(frame));
  }
  // Closing writes the trailer and flushes, so it can fail too.
  return EGifCloseFile(encoder.release(), &error) != GIF_ERROR && written;
}

Picture PictureFor(const qxbench::CorpusFile& file) {
  Picture picture{.width = file.width, .height = file.height, .colors = 256};
  switch (file.kind) {
    case qxbench::Kind::kPhoto:
      break;
    case qxbench::Kind::kFlat:
      picture.colors = 8;
      picture.flat = true;
      break;
    case qxbench::Kind::kInterlaced:
      picture.interlaced = true;
      break;
    case qxbench::Kind::kTransparent:
      picture.transparentIndex = 0;
      break;
    case qxbench::Kind::kAnimation:
      picture.frames = qxbench::kAnimationFrames;
      break;
  }
  return picture;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: make_corpus OUT_DIR\n", stderr);
    return 2;
  }
  for (const qxbench::CorpusFile& file : qxbench::kCorpus) {
    const std::string path = std::string(argv[1]) + "/" + file.name + ".gif";
    if (!WritePicture(path, PictureFor(file))) {
      std::fprintf(stderr, "make_corpus: cannot write %s\n", path.c_str());
      std::remove(path.c_str());
      return 1;
    }
  }
  return 0;
}
