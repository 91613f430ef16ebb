/*
 * Writes a complete GIF through giflib in one call. WriteGifFile opens the encoder, builds the
 * global colour map and writes the screen, and PutFrames then adds each frame as an optional
 * control extension, a descriptor and its rows. The first failure stops the chain, but the encoder
 * is still closed, and a file that did not come out whole is removed.
 */
#include "tools/gif_writer/gif_writer.h"

#include <array>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

// Covers leaving WriteGifFile by an exception; the ordinary path releases the encoder and closes
// it there to see the result.
struct EncoderCloser {
  void operator()(GifFileType* encoder) const {
    int error = 0;
    EGifCloseFile(encoder, &error);
  }
};
using Encoder = std::unique_ptr<GifFileType, EncoderCloser>;

struct ColorMapFreer {
  void operator()(ColorMapObject* map) const { GifFreeMapObject(map); }
};
using ColorMap = std::unique_ptr<ColorMapObject, ColorMapFreer>;

// Rows in the order the file stores them: giflib's encoder takes interlaced rows pass by pass.
std::vector<int> StoredRowOrder(int height, bool interlaced) {
  std::vector<int> order;
  constexpr std::array<std::array<int, 2>, 4> kPasses{{{0, 8}, {4, 8}, {2, 4}, {1, 2}}};
  for (const auto& [first, step] : kPasses) {
    // Without interlacing the first pass runs with step 1 and covers every row. Interlaced, 5 rows
    // come out as 0, 4, 2, 1, 3.
    for (int row = first; row < height; row += interlaced ? step : 1) order.push_back(row);
    if (!interlaced) break;
  }
  return order;
}

bool PutControlExtension(GifFileType* encoder, const GifPicture& picture) {
  // A single opaque frame has neither a delay nor transparency to state.
  if (picture.transparentIndex == -1 && picture.frames == 1) return true;
  const GraphicsControlBlock control{.DisposalMode = DISPOSAL_UNSPECIFIED,
                                     .UserInputFlag = false,
                                     .DelayTime = picture.delay,
                                     .TransparentColor = picture.transparentIndex};
  std::array<GifByteType, 4> bytes{};
  const size_t length = EGifGCBToExtension(&control, bytes.data());
  return EGifPutExtension(encoder, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length),
                          bytes.data()) != GIF_ERROR;
}

bool PutFrames(GifFileType* encoder, const GifPicture& picture) {
  const auto width = static_cast<size_t>(picture.width);
  const size_t frameSize = width * static_cast<size_t>(picture.height);
  const std::vector<int> rows = StoredRowOrder(picture.height, picture.interlaced);
  for (int frame = 0; frame < picture.frames; ++frame) {
    if (!PutControlExtension(encoder, picture)) return false;
    if (EGifPutImageDesc(encoder, 0, 0, picture.width, picture.height, picture.interlaced,
                         nullptr) == GIF_ERROR) {
      return false;
    }
    // Frames lie back to back: with 10 x 4 pictures, frame 2 starts at index 80. The span must
    // hold all frames, as nothing here checks it.
    const GifPixelType* image = picture.pixels.data() + static_cast<size_t>(frame) * frameSize;
    for (const int row : rows) {
      // The encoder takes the row as writable but only reads it.
      auto* line = const_cast<GifPixelType*>(image + static_cast<size_t>(row) * width);
      if (EGifPutLine(encoder, line, picture.width) == GIF_ERROR) return false;
    }
  }
  return true;
}

}  // namespace

bool WriteGifFile(const char* path, const GifPicture& picture, int& error) {
  error = 0;
  Encoder encoder(EGifOpenFileName(path, false, &error));
  if (!encoder) return false;
  // giflib also returns null when the count is not a power of two, and that is then reported as
  // lack of memory.
  const ColorMap map(
      GifMakeMapObject(static_cast<int>(picture.colors.size()), picture.colors.data()));
  // Must precede the screen descriptor, since giflib writes the signature along with it.
  EGifSetGifVersion(encoder.get(), true);
  bool written = map &&
                 EGifPutScreenDesc(encoder.get(), picture.width, picture.height, map->BitsPerPixel,
                                   0, map.get()) != GIF_ERROR &&
                 PutFrames(encoder.get(), picture);
  // Read before closing, which frees the encoder and its error code.
  if (!written) error = map ? encoder->Error : E_GIF_ERR_NOT_ENOUGH_MEM;
  // Closing writes the trailer and flushes, so it can fail too.
  int closeError = 0;
  // release() keeps the deleter from closing a second time. A close error is reported only if
  // nothing failed earlier, so the first cause is kept.
  if (EGifCloseFile(encoder.release(), &closeError) == GIF_ERROR && written) {
    error = closeError;
    written = false;
  }
  if (!written) std::remove(path);
  return written;
}
