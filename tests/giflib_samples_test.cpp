// giflib's own sample pictures against the RGB dumps its test suite keeps beside them: an
// oracle that owes nothing to this project's code.
#include <gif_lib.h>
#include <gtest/gtest.h>

#include "support/plugin_calls.h"

namespace giftest {
namespace {

const std::filesystem::path kGiflibSource = QXGIF_GIFLIB_SOURCE_DIR;

// The dumps show every image drawn, so they speak for the first image only in one-image files.
bool HoldsOneImage(const std::filesystem::path& file) {
  int error = 0;
  GifFileType* gif = DGifOpenFileName(file.string().c_str(), &error);
  if (gif == nullptr) return false;
  const bool one = DGifSlurp(gif) == GIF_OK && gif->ImageCount == 1;
  DGifCloseFile(gif, &error);
  return one;
}

// Red, green and blue of every pixel, top row first, as the dumps hold them.
std::vector<uint8_t> Rgb(const Dib& dib) {
  std::vector<uint8_t> rgb;
  for (const uint32_t pixel : dib.Picture()) {
    uint32_t colour = pixel;
    if (dib.header.biBitCount == 8) {
      const RGBQUAD entry = dib.Palette(static_cast<int>(pixel));
      colour =
          uint32_t{entry.rgbBlue} | uint32_t{entry.rgbGreen} << 8 | uint32_t{entry.rgbRed} << 16;
    }
    rgb.insert(rgb.end(), {static_cast<uint8_t>(colour >> 16), static_cast<uint8_t>(colour >> 8),
                           static_cast<uint8_t>(colour)});
  }
  return rgb;
}

TEST(GiflibSamples, SingleImagePicturesMatchTheirRgbDumps) {
  int compared = 0;
  for (const auto& entry : std::filesystem::directory_iterator(kGiflibSource / "pic")) {
    const std::filesystem::path dump =
        kGiflibSource / "tests" / entry.path().filename().replace_extension(".rgb");
    if (entry.path().extension() != ".gif" || !std::filesystem::exists(dump) ||
        !HoldsOneImage(entry.path())) {
      continue;
    }
    SCOPED_TRACE(entry.path().filename().string());
    const qxplatform::WideString path = WidePath(entry.path());
    const ReadOutcome outcome = ReadWithSentinels(path.c_str());
    ASSERT_EQ(outcome.result, S_OK);
    EXPECT_TRUE(Rgb(TakeDib(outcome.handle)) == FileBytes(dump));
    ++compared;
  }
  EXPECT_GE(compared, 4);
}

}  // namespace
}  // namespace giftest
