// Writes the bundled sample: a 160 x 120 GIF89a of a small landscape, the sun top right and a
// house bottom left, so a picture shown upside down or mirrored is obvious at a glance. Only
// integer arithmetic is used, so every run writes the same bytes.
//
// usage: make_sample OUT.gif
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "tools/gif_writer/gif_writer.h"

namespace {

constexpr int kWidth = 160;
constexpr int kHeight = 120;

// Palette layout: a band of shades for each part of the scene.
constexpr int kSky = 0;      // 64 shades, top to horizon
constexpr int kSun = 64;     // 32 shades, centre to rim
constexpr int kHill = 96;    // 32 shades, crest to foot
constexpr int kField = 128;  // 32 shades, two stripes of 16
constexpr int kWall = 160;
constexpr int kRoof = 161;
constexpr int kDoor = 162;
constexpr int kWindow = 163;
constexpr int kGrey = 164;  // the rest: a grey ramp, unused by the picture

uint8_t Blend(int from, int to, int step, int steps) {
  return static_cast<uint8_t>(from + (to - from) * step / steps);
}

std::array<GifColorType, 256> Palette() {
  std::array<GifColorType, 256> colors{};
  auto ramp = [&](int first, int count, GifColorType from, GifColorType to) {
    for (int i = 0; i < count; ++i) {
      colors[static_cast<size_t>(first) + static_cast<size_t>(i)] = GifColorType{
          Blend(from.Red, to.Red, i, count - 1), Blend(from.Green, to.Green, i, count - 1),
          Blend(from.Blue, to.Blue, i, count - 1)};
    }
  };
  ramp(kSky, 64, {20, 40, 140}, {190, 220, 250});
  ramp(kSun, 32, {255, 250, 200}, {250, 150, 20});
  ramp(kHill, 32, {90, 170, 60}, {30, 90, 30});
  ramp(kField, 16, {200, 180, 60}, {160, 130, 40});
  ramp(kField + 16, 16, {120, 160, 50}, {80, 120, 30});
  colors[kWall] = {230, 220, 200};
  colors[kRoof] = {170, 40, 30};
  colors[kDoor] = {100, 60, 30};
  colors[kWindow] = {250, 230, 120};
  ramp(kGrey, 256 - kGrey, {0, 0, 0}, {255, 255, 255});
  return colors;
}

constexpr int kHorizon = 80;
constexpr int kFieldTop = 96;

int HillTop(int x) { return 58 + (x - 60) * (x - 60) / 110; }

bool InHouse(int x, int y) { return x >= 18 && x < 52 && y >= 76 && y < 104; }
bool InRoof(int x, int y) {
  const int half = y - 56;  // the roof widens by a pixel each row below its peak at (35, 56)
  return y >= 56 && y < 76 && x >= 35 - half && x <= 35 + half;
}

uint8_t PixelAt(int x, int y) {
  if (InRoof(x, y)) return kRoof;
  if (InHouse(x, y)) {
    if (x >= 30 && x < 40 && y >= 88) return kDoor;
    if ((x >= 22 && x < 28 && y >= 82 && y < 88) || (x >= 42 && x < 48 && y >= 82 && y < 88)) {
      return kWindow;
    }
    return kWall;
  }
  if (y >= kFieldTop) {
    const int stripe = ((x + 2 * y) / 12) % 2;
    return static_cast<uint8_t>(kField + 16 * stripe +
                                (y - kFieldTop) * 16 / (kHeight - kFieldTop));
  }
  const int top = HillTop(x);
  if (y >= top && top < kFieldTop) {
    return static_cast<uint8_t>(kHill + (y - top) * 32 / (kFieldTop - top + 1));
  }
  const int dx = x - 124;
  const int dy = y - 28;
  const int distance2 = dx * dx + dy * dy;
  constexpr int kSunRadius2 = 16 * 16;
  if (distance2 < kSunRadius2) return static_cast<uint8_t>(kSun + distance2 * 32 / kSunRadius2);
  return static_cast<uint8_t>(kSky + std::min(y, kHorizon - 1) * 64 / kHorizon);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: make_sample OUT.gif\n", stderr);
    return 2;
  }
  const std::array<GifColorType, 256> colors = Palette();
  std::vector<GifPixelType> pixels;
  pixels.reserve(size_t{kWidth} * kHeight);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) pixels.push_back(PixelAt(x, y));
  }
  int error = 0;
  if (!WriteGifFile(argv[1],
                    {.width = kWidth, .height = kHeight, .colors = colors, .pixels = pixels},
                    error)) {
    std::fprintf(stderr, "make_sample: cannot write %s: %s\n", argv[1], GifErrorString(error));
    return 1;
  }
  return 0;
}
