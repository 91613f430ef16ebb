// Reads through the exported entry point: the bitmap's exact bytes on the main paths, the
// placement of the first image, and every way a read fails.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <io.h>
#include <malloc.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "gif_import/frame_assembly.h"
#include "gif_import/read_failure.h"
#include "qxplatform/file_open.h"
#include "support/broken_gifs.h"
#include "support/gif_bytes.h"
#include "support/plugin_calls.h"

namespace giftest {
namespace {

using giftest::PrintTo;

TEST(Read, EightBitBitmapHasExactHeaderPaletteAndBottomUpRows) {
  // 5 x 3: stride 8, so every row ends in three zero bytes.
  const std::vector<uint8_t> pixels{0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 3, 3, 3, 3, 2};
  const Dib dib = ReadGif(SingleImageGif(5, 3, pixels).bytes);

  EXPECT_EQ(dib.blockSize, 40u + 1024u + 24u);
  EXPECT_EQ(dib.header.biSize, 40u);
  EXPECT_EQ(dib.header.biWidth, 5);
  EXPECT_EQ(dib.header.biHeight, 3);
  EXPECT_EQ(dib.header.biPlanes, 1);
  EXPECT_EQ(dib.header.biBitCount, 8);
  EXPECT_EQ(dib.header.biCompression, BI_RGB);
  EXPECT_EQ(dib.header.biSizeImage, 24u);
  EXPECT_EQ(dib.header.biXPelsPerMeter, 2953);
  EXPECT_EQ(dib.header.biYPelsPerMeter, 2953);
  EXPECT_EQ(dib.header.biClrUsed, 256u);
  EXPECT_EQ(dib.header.biClrImportant, 0u);

  const std::vector<uint8_t> expectedPalette{0x30, 0x20, 0x10, 0, 0,    0, 0xFF, 0,
                                             0,    0xFF, 0,    0, 0xFF, 0, 0,    0};
  EXPECT_TRUE(std::equal(expectedPalette.begin(), expectedPalette.end(), dib.block.begin() + 40));
  EXPECT_TRUE(std::all_of(dib.block.begin() + 40 + 16, dib.block.begin() + 1064,
                          [](uint8_t b) { return b == 0; }));

  // The bottom row of the picture comes first.
  const std::vector<uint8_t> expectedRows{3, 3, 3, 3, 2, 0, 0, 0,   // bottom row
                                          1, 2, 3, 0, 1, 0, 0, 0,   // middle row
                                          0, 1, 2, 3, 0, 0, 0, 0};  // top row
  EXPECT_EQ(std::vector<uint8_t>(dib.block.begin() + 1064, dib.block.end()), expectedRows);
}

TEST(Read, TransparentColourGivesThirtyTwoBitBgraWithAlphaOnlyThere) {
  GifBytes gif;
  gif.Header().Screen(5, 3, 0, FourColours()).ControlExtension(true, 2);
  gif.Image({.width = 5, .height = 3, .pixels = Ramp(15, 4)}).Trailer();
  const Dib dib = ReadGif(gif.bytes);

  EXPECT_EQ(dib.blockSize, 100u);
  EXPECT_EQ(dib.header.biBitCount, 32);
  EXPECT_EQ(dib.header.biClrUsed, 0u);
  EXPECT_EQ(dib.header.biSizeImage, 60u);
  // Top row, indices 0 1 2 3 0: colour bytes kept where alpha is 0.
  EXPECT_EQ(dib.Bgra(0, 0), (std::vector<uint8_t>{0x30, 0x20, 0x10, 255}));
  EXPECT_EQ(dib.Bgra(1, 0), (std::vector<uint8_t>{0, 0, 0xFF, 255}));
  EXPECT_EQ(dib.Bgra(2, 0), (std::vector<uint8_t>{0, 0xFF, 0, 0}));
  EXPECT_EQ(dib.Bgra(3, 0), (std::vector<uint8_t>{0xFF, 0, 0, 255}));
  // Bottom row of the picture is the first row in the block: indices 2 3 0 1 2.
  EXPECT_EQ(std::vector<uint8_t>(dib.block.begin() + 40, dib.block.begin() + 48),
            (std::vector<uint8_t>{0, 0xFF, 0, 0, 0xFF, 0, 0, 255}));
}

TEST(Read, FirstImageIsPlacedOnBackgroundAndTouchesTheScreenEdge) {
  // A 2 x 2 image in the bottom-right corner of a 6 x 5 screen whose background is index 2.
  GifBytes gif;
  gif.Header().Screen(6, 5, 2, FourColours());
  gif.Image({.left = 4, .top = 3, .width = 2, .height = 2, .pixels = {0, 1, 3, 0}}).Trailer();
  const Dib dib = ReadGif(gif.bytes);

  std::vector<uint32_t> expected(30, 2);
  expected[3 * 6 + 4] = 0;
  expected[3 * 6 + 5] = 1;
  expected[4 * 6 + 4] = 3;
  expected[4 * 6 + 5] = 0;
  EXPECT_EQ(dib.Picture(), expected);
}

struct InterlaceCase {
  const char* name;
  uint16_t top;
  uint16_t height;
};

class Interlace : public ::testing::TestWithParam<InterlaceCase> {};

TEST_P(Interlace, ShowsTheSamePictureAsStoredRowByRow) {
  const InterlaceCase& c = GetParam();
  constexpr uint16_t kWidth = 3;
  const uint16_t screenHeight = static_cast<uint16_t>(c.top + c.height + 1);
  auto picture = [&](bool interlaced) {
    GifBytes gif;
    gif.Header().Screen(kWidth, screenHeight, 1, FourColours());
    // Each row distinct: its first pixel says which row it is.
    std::vector<uint8_t> pixels;
    for (int row = 0; row < c.height; ++row) {
      pixels.insert(pixels.end(), {static_cast<uint8_t>(10 + row), 0, static_cast<uint8_t>(row)});
    }
    gif.Image({.top = c.top,
               .width = kWidth,
               .height = c.height,
               .interlaced = interlaced,
               .pixels = pixels});
    return ReadGif(gif.Trailer().bytes).Picture();
  };
  const std::vector<uint32_t> interlaced = picture(true);
  EXPECT_EQ(interlaced, picture(false));
  for (int row = 0; row < c.height; ++row) {
    EXPECT_EQ(interlaced[static_cast<size_t>((c.top + row) * kWidth)], 10u + row) << row;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, Interlace,
                         ::testing::Values(InterlaceCase{"OneRow", 0, 1},
                                           InterlaceCase{"FourRows", 0, 4},
                                           InterlaceCase{"NineRows", 0, 9},
                                           InterlaceCase{"TenRowsAtTopThree", 3, 10},
                                           InterlaceCase{"SeventeenRowsAtTopTwo", 2, 17}),
                         CaseName<InterlaceCase>);

TEST(Read, LocalTableOfASingleImageWinsOverTheGlobalOne) {
  GifBytes gif;
  gif.Header().Screen(2, 1, 0, FourColours());
  gif.Image({.width = 2, .height = 1, .localTable = {{1, 2, 3}, {4, 5, 6}}, .pixels = {1, 0}});
  const Dib dib = ReadGif(gif.Trailer().bytes);
  EXPECT_EQ(dib.Palette(0).rgbRed, 1);
  EXPECT_EQ(dib.Palette(1).rgbBlue, 6);
  EXPECT_EQ(dib.Palette(2).rgbRed, 0);  // a two-entry table leaves the rest black
  EXPECT_EQ(dib.header.biClrUsed, 256u);
}

TEST(Read, ExtensionsOfEveryKindArePassedOver) {
  GifBytes gif;
  gif.Header().Screen(2, 2, 0, FourColours());
  gif.Extension(0xFE, {{'h', 'i'}, std::vector<uint8_t>(255, 'x'), {'!'}});
  gif.Extension(0xFF, {{'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'}, {1, 0, 0}});
  gif.Extension(0x01, {std::vector<uint8_t>(12, 0), {'t', 'e', 'x', 't'}});
  gif.Extension(0x77, {});
  gif.Extension(0xF9, {});  // a control extension without data declares nothing
  gif.Image({.width = 2, .height = 2, .pixels = {3, 2, 1, 0}});
  gif.Extension(0xFE, {{'e', 'n', 'd'}}).Trailer();
  const Dib dib = ReadGif(gif.bytes);
  EXPECT_EQ(dib.header.biBitCount, 8);
  EXPECT_EQ(dib.Picture(), (std::vector<uint32_t>{3, 2, 1, 0}));
}

TEST(Read, FileWithoutImageIsTheBackground) {
  GifBytes gif;
  gif.Header().Screen(3, 2, 3, FourColours()).Trailer();
  EXPECT_EQ(ReadGif(gif.bytes).Picture(), std::vector<uint32_t>(6, 3));
}

TEST(Read, BytesAfterTheTrailerAreNeverRead) {
  GifBytes gif = SingleImageGif(2, 1, {1, 2});
  gif.Raw({0xDE, 0xAD, 0x21, 0xF9, 0x2C});
  EXPECT_EQ(ReadGif(gif.bytes).Picture(), (std::vector<uint32_t>{1, 2}));
}

TEST(Read, DecoderAcceptsAnyVersionAfterGif) {
  for (const char* signature : {"GIF87a", "GIF89a", "GIFxyz"}) {
    GifBytes gif;
    gif.Header(signature).Screen(1, 1, 0, FourColours());
    gif.Image({.width = 1, .height = 1, .pixels = {2}}).Trailer();
    EXPECT_EQ(ReadGif(gif.bytes).Picture(), std::vector<uint32_t>{2}) << signature;
  }
}

// With several images, the picture, colour table and transparent index all belong to the
// first image.
TEST(SeveralImages, FirstImageIsDrawnWithItsOwnLocalTable) {
  GifBytes gif;
  gif.Header().Screen(2, 2, 0, FourColours());
  gif.Image(
      {.width = 2, .height = 2, .localTable = {{1, 1, 1}, {2, 2, 2}}, .pixels = {0, 1, 1, 0}});
  gif.Image(
      {.width = 2, .height = 2, .localTable = {{9, 9, 9}, {8, 8, 8}}, .pixels = {1, 1, 1, 1}});
  const Dib dib = ReadGif(gif.Trailer().bytes);
  EXPECT_EQ(dib.Picture(), (std::vector<uint32_t>{0, 1, 1, 0}));
  EXPECT_EQ(dib.Palette(0).rgbRed, 1);
  EXPECT_EQ(dib.Palette(1).rgbGreen, 2);
}

// Later images are decoded through one scratch row, made when the first of them comes: a third
// image wider than the second must still fit in it.
TEST(SeveralImages, LaterImageWiderThanTheOneBeforeIsReadThrough) {
  GifBytes gif;
  gif.Header().Screen(8, 2, 0, FourColours());
  gif.Image({.width = 8, .height = 2, .pixels = Ramp(16, 4)});
  gif.Image({.width = 2, .height = 1, .pixels = {1, 2}});
  gif.Image({.width = 8, .height = 2, .pixels = std::vector<uint8_t>(16, 3)});
  const Dib dib = ReadGif(gif.Trailer().bytes);
  EXPECT_EQ(dib.Picture(), (std::vector<uint32_t>{0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3}));
}

TEST(SeveralImages, FirstImageWithoutLocalTableUsesTheGlobalOne) {
  GifBytes gif;
  gif.Header().Screen(1, 1, 0, FourColours());
  gif.Image({.width = 1, .height = 1, .pixels = {1}});
  gif.Image({.width = 1, .height = 1, .localTable = {{9, 9, 9}, {8, 8, 8}}, .pixels = {0}});
  const Dib dib = ReadGif(gif.Trailer().bytes);
  EXPECT_EQ(dib.Palette(1).rgbRed, 0xFF);
  EXPECT_EQ(dib.Palette(0).rgbRed, 0x10);
}

TEST(SeveralImages, FirstImageWithLocalTableNeedsNoGlobalOne) {
  GifBytes gif;
  gif.Header().Screen(1, 1, 0);
  gif.Image({.width = 1, .height = 1, .localTable = {{7, 7, 7}, {6, 6, 6}}, .pixels = {1}});
  gif.Image({.width = 1, .height = 1, .pixels = {0}});
  EXPECT_EQ(ReadGif(gif.Trailer().bytes).Palette(1).rgbRed, 6);
}

struct TransparencyCase {
  const char* name;
  std::function<void(GifBytes&)> beforeFirst;
  std::function<void(GifBytes&)> betweenImages;
  int expectedIndex;  // -1: the 8-bit form
};

class Transparency : public ::testing::TestWithParam<TransparencyCase> {};

TEST_P(Transparency, IndexIsTheFirstImagesLastDeclaredOne) {
  const TransparencyCase& c = GetParam();
  GifBytes gif;
  // The last index has no entry in the four-colour table, and is the highest there can be.
  const std::vector<uint8_t> pixels{0, 1, 2, 3, 255};
  const auto width = static_cast<uint16_t>(pixels.size());
  gif.Header().Screen(width, 1, 0, FourColours());
  c.beforeFirst(gif);
  gif.Image({.width = width, .height = 1, .pixels = pixels});
  c.betweenImages(gif);
  gif.Image({.width = width, .height = 1, .pixels = std::vector<uint8_t>(width, 3)});
  const Dib dib = ReadGif(gif.Trailer().bytes);
  if (c.expectedIndex < 0) {
    EXPECT_EQ(dib.header.biBitCount, 8);
    return;
  }
  ASSERT_EQ(dib.header.biBitCount, 32);
  for (int x = 0; x < width; ++x) {
    EXPECT_EQ(dib.Bgra(x, 0)[3], pixels[static_cast<size_t>(x)] == c.expectedIndex ? 0 : 255) << x;
  }
}

auto Nothing = [](GifBytes&) {};

INSTANTIATE_TEST_SUITE_P(
    Cases, Transparency,
    ::testing::Values(
        TransparencyCase{"None", Nothing, Nothing, -1},
        TransparencyCase{"FlagSet", [](GifBytes& g) { g.ControlExtension(true, 1); }, Nothing, 1},
        TransparencyCase{"HighestIndex", [](GifBytes& g) { g.ControlExtension(true, 255); },
                         Nothing, 255},
        TransparencyCase{"FlagClear", [](GifBytes& g) { g.ControlExtension(false, 1); }, Nothing,
                         -1},
        TransparencyCase{
            "LaterFlagClearKeepsEarlierIndex",
            [](GifBytes& g) { g.ControlExtension(true, 2).ControlExtension(false, 1); }, Nothing,
            2},
        TransparencyCase{"LastOfSeveralBeforeTheImage",
                         [](GifBytes& g) { g.ControlExtension(true, 2).ControlExtension(true, 3); },
                         Nothing, 3},
        TransparencyCase{"SecondImagesOwnChangesNothing",
                         [](GifBytes& g) { g.ControlExtension(true, 1); },
                         [](GifBytes& g) { g.ControlExtension(true, 2); }, 1},
        TransparencyCase{"OnlySecondImageDeclaresOne", Nothing,
                         [](GifBytes& g) { g.ControlExtension(true, 2); }, -1},
        // Three data bytes hold no index: the byte after them is not read. The comment before
        // leaves a 2 where a fourth data byte would be in the decoder's buffer.
        TransparencyCase{"ShortControlBlockDeclaresNone",
                         [](GifBytes& g) {
                           g.Extension(0xFE, {{9, 9, 9, 2}});
                           g.Extension(0xF9, {{0x01, 0, 0}});
                         },
                         Nothing, -1}),
    CaseName<TransparencyCase>);

TEST(Read, ThirtyTwoBitIndexWithoutTableEntryIsBlack) {
  GifBytes gif;
  gif.Header().Screen(3, 1, 0, {{10, 20, 30}, {40, 50, 60}}).ControlExtension(true, 3);
  gif.Image({.width = 3, .height = 1, .pixels = {1, 2, 3}}).Trailer();
  const Dib dib = ReadGif(gif.bytes);
  EXPECT_EQ(dib.Bgra(0, 0), (std::vector<uint8_t>{60, 50, 40, 255}));
  EXPECT_EQ(dib.Bgra(1, 0), (std::vector<uint8_t>{0, 0, 0, 255}));
  EXPECT_EQ(dib.Bgra(2, 0), (std::vector<uint8_t>{0, 0, 0, 0}));
}

// An image without pixels draws nothing, yet it is the first image: the next one is not drawn,
// and its data is read through so that the next block is found where it starts.
TEST(Read, ZeroSizedImagesDrawNothingAndCountAsTheFirst) {
  for (const auto& [width, height] : {std::pair<uint16_t, uint16_t>{0, 2}, {3, 0}, {0, 0}}) {
    GifBytes gif;
    gif.Header().Screen(3, 2, 1, FourColours());
    gif.ImageDescriptor({.width = width, .height = height}).Raw(LzwImageData({0, 0, 0}));
    gif.Extension(0xFE, {{'x'}});
    gif.Image({.width = 3, .height = 2, .pixels = {2, 2, 2, 2, 2, 2}}).Trailer();
    EXPECT_EQ(ReadGif(gif.bytes).Picture(), std::vector<uint32_t>(6, 1))
        << width << " x " << height;
  }
}

// What the import's own pass says of a file it reads, as gifdib shows it.
TEST(Read, DescribesWhatItRead) {
  ScratchFolder folder;
  GifBytes animated;
  animated.Header().Screen(6, 4, 3, FourColours()).ControlExtension(true, 2);
  animated.Image({.left = 1,
                  .top = 2,
                  .width = 5,
                  .height = 2,
                  .interlaced = true,
                  .localTable = {{1, 2, 3}, {4, 5, 6}},
                  .pixels = Ramp(10, 2)});
  for (int frame = 0; frame < 2; ++frame) {
    animated.ControlExtension(true, 1).Image({.width = 1, .height = 1, .pixels = {0}});
  }
  ImportOutcome outcome =
      ReadFirstImage(WidePath(folder.Write("animated.gif", animated.Trailer().bytes)).c_str());
  ASSERT_EQ(outcome.failure, ImportFailure::kNone) << FailureMessage(outcome);
  TakeDib(outcome.bitmap);
  const GifDescription& seen = outcome.description;
  EXPECT_EQ(seen.screenWidth, 6);
  EXPECT_EQ(seen.screenHeight, 4);
  EXPECT_EQ(seen.background, 3);
  EXPECT_EQ(seen.imageCount, 3);
  EXPECT_EQ(seen.firstImage.left, 1);
  EXPECT_EQ(seen.firstImage.top, 2);
  EXPECT_EQ(seen.firstImage.width, 5);
  EXPECT_EQ(seen.firstImage.height, 2);
  EXPECT_TRUE(seen.firstImageInterlaced);
  EXPECT_EQ(seen.colourTable, ColourTableSource::kFirstImagesLocal);
  EXPECT_EQ(seen.colourTableEntries, 2);
  EXPECT_EQ(seen.transparentIndex, 2);

  GifBytes empty;
  empty.Header().Screen(3, 2, 1, FourColours()).Trailer();
  outcome = ReadFirstImage(WidePath(folder.Write("empty.gif", empty.bytes)).c_str());
  ASSERT_EQ(outcome.failure, ImportFailure::kNone);
  TakeDib(outcome.bitmap);
  EXPECT_EQ(outcome.description.imageCount, 0);
  EXPECT_FALSE(outcome.description.firstImageInterlaced);
  EXPECT_EQ(outcome.description.colourTable, ColourTableSource::kGlobal);
  EXPECT_EQ(outcome.description.colourTableEntries, 4);
  EXPECT_EQ(outcome.description.transparentIndex, -1);
}

class ReadFailure : public ::testing::TestWithParam<BrokenGif> {};

// The export says only E_FAIL; the import's own code must fail for the reason the row names,
// so that a file broken earlier than meant cannot pass.
TEST_P(ReadFailure, GivesFailAndStoresNothing) {
  ScratchFolder folder;
  const qxplatform::WideString path = WidePath(folder.Write("broken.gif", GetParam().bytes));
  const ReadOutcome read = ReadWithSentinels(path.c_str());
  EXPECT_TRUE(FailedUntouched(read));
  EXPECT_EQ(read.lastError, ExpectedLastError(GetParam().failure));
  const ImportOutcome outcome = ReadFirstImage(path.c_str());
  EXPECT_EQ(outcome.failure, GetParam().failure) << FailureMessage(outcome);
  EXPECT_EQ(outcome.image, GetParam().image);
  EXPECT_EQ(outcome.bitmap, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Table, ReadFailure, ::testing::ValuesIn(BrokenGifs()),
                         CaseName<BrokenGif>);

// gifdib names the memory a read could not have in whole MiB, rounded up: a need just past a MiB
// is never told as less than it is.
TEST(FailureMessage, MemoryNeedIsRoundedUpToWholeMiB) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  const std::pair<uint64_t, const char*> cases[] = {
      {kMiB, "need 1 MiB,"}, {kMiB + 1, "need 2 MiB,"}, {3 * kMiB - 1, "need 3 MiB,"}};
  for (const auto& [bytes, told] : cases) {
    ImportOutcome outcome;
    outcome.failure = ImportFailure::kMemoryOutOfReach;
    outcome.bytesWanted = bytes;
    const std::string message = FailureMessage(outcome);
    EXPECT_NE(message.find(told), std::string::npos) << bytes << " bytes: " << message;
  }
}

struct UnopenableName {
  const char* name;
  qxplatform::WideString path;
  DWORD code;  // the thread's last-error value after the probe and after the read
};

// Names the probe and the read cannot open: the probe answers 0, the read stores nothing, and
// both leave the code Windows gives for the name, on every platform.
std::vector<UnopenableName> UnopenableNames(const ScratchFolder& folder) {
  const WCHAR loneLowSurrogate[] = {'x', 0xDC00, 0};
  std::string longPath;  // beyond PATH_MAX, each folder's name within NAME_MAX
  while (longPath.size() < 5000) longPath += "folder/";
#ifdef _WIN32
  const WCHAR device[] = {'N', 'U', 'L', 0};
#else
  const WCHAR device[] = {'/', 'd', 'e', 'v', '/', 'n', 'u', 'l', 'l', 0};
  std::string fillingPath = folder.path.string();
  while (fillingPath.size() < PATH_MAX) fillingPath += "/" + std::string(200, 'f');
  fillingPath.resize(PATH_MAX);
#endif
  std::vector<UnopenableName> names{
      {"MissingFile", WidePath(folder.path / "missing.gif"), ERROR_FILE_NOT_FOUND},
      {"MissingFolderOnTheWay", WidePath(folder.path / "none" / "a.gif"), ERROR_PATH_NOT_FOUND},
      {"Folder", WidePath(folder.path), ERROR_ACCESS_DENIED},
      {"Empty", qxplatform::WideString(), ERROR_PATH_NOT_FOUND},
      {"Device", device, ERROR_BAD_FILE_TYPE},
#ifdef _WIN32
      // The system takes any UTF-16; no such file exists.
      {"LoneSurrogate", loneLowSurrogate, ERROR_FILE_NOT_FOUND},
#else
      {"LoneSurrogate", loneLowSurrogate, ERROR_INVALID_NAME},
      {"FileAsFolder", WidePath(folder.Write("file", {}) / "a.gif"), ERROR_PATH_NOT_FOUND},
      // The folder that holds it is the root, "/": the file, not the path, is not found.
      {"MissingAtTheRoot", WidePath("/no-such.gif"), ERROR_FILE_NOT_FOUND},
      {"NameTooLong", WidePath(folder.path / std::string(300, 'n')), ERROR_FILENAME_EXCED_RANGE},
      {"PathTooLong", WidePath(folder.path / longPath), ERROR_FILENAME_EXCED_RANGE},
      // Exactly as long as the kernel's buffer for a name, which leaves no room for its NUL.
      {"PathFillingTheNameBuffer", WidePath(fillingPath), ERROR_FILENAME_EXCED_RANGE},
      {"LinkLoop", WidePath(folder.path / "loop.gif"), ERROR_CANT_RESOLVE_FILENAME},
      {"Fifo", WidePath(folder.path / "fifo.gif"), ERROR_BAD_FILE_TYPE},
      {"Socket", WidePath(folder.path / "socket.gif"), ERROR_BAD_FILE_TYPE},
      // "é" as two escaped bytes: that file's name is the decoded U+00E9.
      {"EscapedBytesSpellingUtf8", u"\xdcc3\xdca9.gif", ERROR_INVALID_NAME},
#endif
  };
#ifndef _WIN32
  std::filesystem::create_symlink("loop.gif", folder.path / "loop.gif");
  EXPECT_EQ(mkfifo((folder.path / "fifo.gif").c_str(), 0600), 0);
  const int socketDescriptor = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = (folder.path / "socket.gif").string();
  socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
  EXPECT_EQ(bind(socketDescriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  close(socketDescriptor);  // the name stays
  // Root reads whatever the mode says.
  if (geteuid() != 0) {
    const std::filesystem::path unreadable = folder.Write("unreadable.gif", {'G', 'I', 'F', '8'});
    std::filesystem::permissions(unreadable, std::filesystem::perms::none);
    names.push_back({"Unreadable", WidePath(unreadable), ERROR_ACCESS_DENIED});
  }
#endif
  return names;
}

TEST(ReadFailure, NamesThatCannotBeOpenedLeaveTheOpensCode) {
  ScratchFolder folder;
  for (const UnopenableName& c : UnopenableNames(folder)) {
    SCOPED_TRACE(c.name);
    const ProbeOutcome probe = ProbeFile(c.path.c_str());
    EXPECT_EQ(probe.answer, 0);
    EXPECT_EQ(probe.lastError, c.code);
    const ReadOutcome read = ReadWithSentinels(c.path.c_str());
    EXPECT_TRUE(FailedUntouched(read));
    EXPECT_EQ(read.lastError, c.code);
    EXPECT_EQ(ReadFirstImage(c.path.c_str()).failure, ImportFailure::kCannotOpen);
  }
}

#ifndef _WIN32
// With every descriptor the process may have in use, the open's own code says so: exits with 0
// when the probe and the read both say ERROR_TOO_MANY_OPEN_FILES. The limit is raised again
// after, so that the folder can be removed.
[[noreturn]] void ProbeAndReadWithNoDescriptorLeft(const ScratchFolder& folder, const WCHAR* path) {
  rlimit before{};
  if (getrlimit(RLIMIT_NOFILE, &before) != 0) ExitDeathTestChild(folder, 2);
  const rlimit few{64, before.rlim_max};
  if (setrlimit(RLIMIT_NOFILE, &few) != 0) ExitDeathTestChild(folder, 2);
  while (open("/dev/null", O_RDONLY) != -1) {
  }
  const ProbeOutcome probe = ProbeFile(path);
  const ReadOutcome read = ReadWithSentinels(path);
  const bool told = probe.answer == 0 && probe.lastError == ERROR_TOO_MANY_OPEN_FILES &&
                    FailedUntouched(read) && read.lastError == ERROR_TOO_MANY_OPEN_FILES;
  if (setrlimit(RLIMIT_NOFILE, &before) != 0) ExitDeathTestChild(folder, 3);
  ExitDeathTestChild(folder, told ? 0 : 1);
}

TEST(ReadFailureDeathTest, NoDescriptorLeftIsTooManyOpenFiles) {
  GTEST_FLAG_SET(death_test_style, kThreadsafeDeathTests);
  ScratchFolder folder;
  const qxplatform::WideString gif =
      WidePath(folder.Write("image.gif", SingleImageGif(2, 1, {1, 2}).bytes));
  EXPECT_EXIT(ProbeAndReadWithNoDescriptorLeft(folder, gif.c_str()), ::testing::ExitedWithCode(0),
              "");
}

// A host that starts programs while a read is in flight must not hand them the file. The file
// stays non-blocking, so that one that only looks regular (a kernel trace pipe), whose reads
// would wait for data, fails them at once; the descriptor and the probe's stream alike.
TEST(Read, PlatformsOpenClosesOnExecAndDoesNotBlock) {
  ScratchFolder folder;
  const qxplatform::WideString gif =
      WidePath(folder.Write("image.gif", SingleImageGif(1, 1, {1}).bytes));
  const int descriptor = qxplatform_OpenFileDescriptorForReadW(gif.c_str());
  ASSERT_NE(descriptor, -1);
  EXPECT_NE(fcntl(descriptor, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(fcntl(descriptor, F_GETFL) & O_NONBLOCK, 0);
  close(descriptor);
  std::FILE* stream = qxplatform_OpenReadStreamW(gif.c_str());
  ASSERT_NE(stream, nullptr);
  EXPECT_NE(fcntl(fileno(stream), F_GETFL) & O_NONBLOCK, 0);
  std::fclose(stream);
}
#endif

#ifdef _WIN32
// The bytes of the C runtime's heap in use.
size_t HeapBytesInUse() {
  _HEAPINFO entry{};
  size_t bytes = 0;
  while (_heapwalk(&entry) == _HEAPOK) {
    if (entry._useflag == _USEDENTRY) bytes += entry._size;
  }
  return bytes;
}

// The descriptor the C runtime would give next, or -1 when its table is full.
int NextDescriptor() {
  const int descriptor = _dup(_fileno(stdout));
  if (descriptor != -1) _close(descriptor);
  return descriptor;
}

// With the C runtime's stream table full (512 streams), no stream can be made over a file that
// opened: the read says ERROR_TOO_MANY_OPEN_FILES, while the probe, which reads the descriptor
// without a stream, still answers. With its descriptor table full too, the file gets no
// descriptor and both say ERROR_TOO_MANY_OPEN_FILES. Neither keeps a descriptor or memory:
// counted over two rounds after a first, which may leave the runtime's own lasting state.
TEST(ReadFailure, FullRuntimeTablesAreTooManyOpenFiles) {
  ScratchFolder folder;
  const qxplatform::WideString gif =
      WidePath(folder.Write("image.gif", SingleImageGif(2, 1, {1, 2}).bytes));
  for (const bool descriptors : {false, true}) {
    SCOPED_TRACE(descriptors ? "descriptor table" : "stream table");
    std::vector<std::FILE*> streams;
    std::vector<int> bare;
    // The streams are of NUL, not of the GIF: under Wine the GIF stays open after streams of it
    // filled the tables and were closed, and its folder cannot be removed.
    for (;;) {
      std::FILE* stream = _wfopen(L"NUL", L"rb");
      if (stream != nullptr) {
        streams.push_back(stream);
        continue;
      }
      if (!descriptors) break;
      const int descriptor = _dup(_fileno(stdout));
      if (descriptor == -1) break;
      bare.push_back(descriptor);
    }
    if (descriptors) {
      EXPECT_EQ(NextDescriptor(), -1);
    } else {
      // The standard three streams hold the rest.
      EXPECT_EQ(streams.size() + 3, static_cast<size_t>(_getmaxstdio()));
    }
    size_t heapBytes = 0;
    int nextDescriptor = 0;
    for (int round = 0; round < 3; ++round) {
      if (round == 1) {
        heapBytes = HeapBytesInUse();
        nextDescriptor = NextDescriptor();
      }
      const ProbeOutcome probe = ProbeFile(gif.c_str());
      EXPECT_EQ(probe.answer, descriptors ? 0 : 1);
      EXPECT_EQ(probe.lastError, descriptors ? ERROR_TOO_MANY_OPEN_FILES : ERROR_SUCCESS);
      const ReadOutcome read = ReadWithSentinels(gif.c_str());
      EXPECT_TRUE(FailedUntouched(read));
      EXPECT_EQ(read.lastError, ERROR_TOO_MANY_OPEN_FILES);
      const ImportOutcome imported = ReadFirstImage(gif.c_str());
      EXPECT_EQ(imported.failure, ImportFailure::kCannotOpen);
      EXPECT_EQ(imported.openErrorNumber, EMFILE);
    }
    EXPECT_EQ(HeapBytesInUse(), heapBytes);
    EXPECT_EQ(NextDescriptor(), nextDescriptor);
    for (const int descriptor : bare) _close(descriptor);
    for (std::FILE* stream : streams) std::fclose(stream);
  }
  const ReadOutcome read = ReadWithSentinels(gif.c_str());
  ASSERT_EQ(read.result, S_OK);
  GlobalFree(read.handle);
}
#endif

// A null path is refused as a parameter, by the probe and the read alike. So is a null
// out-parameter, before anything is opened: nothing could be stored through it. Each call runs
// in a child, so that a crash fails its row and not the run.
TEST(ReadFailureDeathTest, NullPointersAreInvalidParameters) {
  GTEST_FLAG_SET(death_test_style, kThreadsafeDeathTests);
  ScratchFolder folder;
  const qxplatform::WideString gif =
      WidePath(folder.Write("image.gif", SingleImageGif(2, 1, {1, 2}).bytes));
  HGLOBAL handle = kSentinelHandle;
  int32_t x = kSentinelResolution;
  int32_t y = kSentinelResolution;
  struct NullCase {
    const char* name;
    std::function<HRESULT()> call;
  };
  const NullCase cases[] = {
      {"Path", [&] { return qxReadImageW(nullptr, &handle, &x, &y); }},
      {"DibHandle", [&] { return qxReadImageW(gif.c_str(), nullptr, &x, &y); }},
      {"ResolutionX", [&] { return qxReadImageW(gif.c_str(), &handle, nullptr, &y); }},
      {"ResolutionY", [&] { return qxReadImageW(gif.c_str(), &handle, &x, nullptr); }},
      {"ProbePath", [] { return qxCanReadFileW(nullptr) == 0 ? E_FAIL : S_OK; }},
  };
  for (const NullCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          SetLastError(kStaleLastError);
          const HRESULT result = c.call();
          const bool untouched =
              handle == kSentinelHandle && x == kSentinelResolution && y == kSentinelResolution;
          const bool refused = result == E_FAIL && GetLastError() == ERROR_INVALID_PARAMETER;
          ExitDeathTestChild(folder, refused && untouched ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// Cyrillic, CJK, and a character beyond the Basic Multilingual Plane (a UTF-16 pair).
TEST(Read, NonAsciiNameIsOpened) {
  ScratchFolder folder;
  const auto file = folder.Write("\xd0\xba\xd0\xbe\xd1\x82-\xe7\x8c\xab-\xf0\x9f\x98\x80.gif",
                                 SingleImageGif(1, 1, {3}).bytes);
  const qxplatform::WideString path = WidePath(file);
  EXPECT_EQ(qxCanReadFileW(path.c_str()), 1);
  const ReadOutcome outcome = ReadWithSentinels(path.c_str());
  ASSERT_EQ(outcome.result, S_OK);
  EXPECT_EQ(TakeDib(outcome.handle).Picture(), std::vector<uint32_t>{3});
}

#ifndef _WIN32
// A Linux name is any bytes. A byte that is not part of valid UTF-8 travels as a lone surrogate
// U+DC80 to U+DCFF, both from a host's UTF-8 and back to the kernel; other lone surrogates, such
// as U+DC7F just below that range, stay names that cannot be opened.
TEST(Read, NameThatIsNotUtf8IsOpened) {
  ScratchFolder folder;
  const auto file = folder.Write("caf\xe9-\xed\xa0\x80.gif", SingleImageGif(1, 1, {2}).bytes);
  const qxplatform::WideString path = WidePath(file);
  EXPECT_TRUE(path.ends_with(u"caf\xdce9-\xdced\xdca0\xdc80.gif"));
  EXPECT_EQ(qxCanReadFileW(path.c_str()), 1);
  const ReadOutcome outcome = ReadWithSentinels(path.c_str());
  ASSERT_EQ(outcome.result, S_OK);
  EXPECT_EQ(TakeDib(outcome.handle).Picture(), std::vector<uint32_t>{2});

  // Were U+DC7F taken for byte 0x7F, it would open this file.
  qxplatform::WideString below =
      WidePath(folder.Write("\x7f.gif", SingleImageGif(1, 1, {2}).bytes));
  below[below.size() - 5] = 0xDC7F;
  EXPECT_EQ(qxCanReadFileW(below.c_str()), 0);
}

// Each name stands for one file: an overlong '/' is two bytes of a name, not a folder separator,
// and escaped bytes that together spell a character are not a second name of that character's.
TEST(Read, EachNameOpensOnlyItsOwnFile) {
  ScratchFolder folder;
  std::filesystem::create_directory(folder.path / "a");
  folder.Write("a/b.gif", SingleImageGif(1, 1, {1}).bytes);
  const qxplatform::WideString overlong =
      WidePath(folder.Write("a\xC0\xAF"
                            "b.gif",
                            SingleImageGif(1, 1, {2}).bytes));
  EXPECT_TRUE(
      overlong.ends_with(u"/a\xDCC0\xDCAF"
                         u"b.gif"));
  const ReadOutcome outcome = ReadWithSentinels(overlong.c_str());
  ASSERT_EQ(outcome.result, S_OK);
  EXPECT_EQ(TakeDib(outcome.handle).Picture(), std::vector<uint32_t>{2});

  const qxplatform::WideString accented =
      WidePath(folder.Write("\xC3\xA9.gif", SingleImageGif(1, 1, {3}).bytes));
  ASSERT_EQ(qxCanReadFileW(accented.c_str()), 1);
  qxplatform::WideString spelt = accented;
  spelt.replace(spelt.size() - 5, 1, u"\xDCC3\xDCA9");
  EXPECT_EQ(qxCanReadFileW(spelt.c_str()), 0);
  EXPECT_EQ(ReadFirstImage(spelt.c_str()).failure, ImportFailure::kCannotOpen);
}
#endif

// Another program may be writing the file: both opens let it keep its handle.
TEST(Read, FileHeldOpenForWritingIsRead) {
  ScratchFolder folder;
  const auto file = folder.Write("busy.gif", SingleImageGif(2, 1, {1, 2}).bytes);
  std::ofstream writer(file, std::ios::binary | std::ios::app);
  ASSERT_TRUE(writer.is_open());
  const qxplatform::WideString path = WidePath(file);
  EXPECT_EQ(qxCanReadFileW(path.c_str()), 1);
  const ReadOutcome outcome = ReadWithSentinels(path.c_str());
  ASSERT_EQ(outcome.result, S_OK);
  EXPECT_EQ(TakeDib(outcome.handle).Picture(), (std::vector<uint32_t>{1, 2}));
}

// The system lists a process's descriptors only on Linux.
#ifdef __linux__
TEST(Read, FailingReadsLeaveNoDescriptorOpen) {
  ScratchFolder folder;
  const size_t before = OpenDescriptors();
  for (const BrokenGif& c : BrokenGifs()) {
    const qxplatform::WideString path = WidePath(folder.Write(c.name, c.bytes));
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(FailedUntouched(ReadWithSentinels(path.c_str())));
  }
  EXPECT_EQ(OpenDescriptors(), before);
}
#endif

TEST(Read, ThreadsReadingOneFileGetIdenticalBitmaps) {
  ScratchFolder folder;
  GifBytes gif;
  gif.Header().Screen(64, 48, 0, FourColours()).ControlExtension(true, 3);
  gif.Image({.left = 3,
             .top = 2,
             .width = 60,
             .height = 40,
             .interlaced = true,
             .pixels = Ramp(2400, 4)});
  gif.Image({.width = 10, .height = 10, .pixels = Ramp(100, 3)}).Trailer();
  const qxplatform::WideString path = WidePath(folder.Write("shared.gif", gif.bytes));
  const std::vector<uint8_t> reference = ReadGif(gif.bytes).block;

  constexpr int kThreads = 16;
  std::vector<std::vector<uint8_t>> seen(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        const ReadOutcome outcome = ReadWithSentinels(path.c_str());
        if (outcome.result != S_OK) return;
        seen[static_cast<size_t>(t)] = TakeDib(outcome.handle).block;
        if (seen[static_cast<size_t>(t)] != reference) return;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const auto& block : seen) EXPECT_EQ(block, reference);
}

#ifndef _WIN32
// The platform layer's last-error value is the thread's own: a good probe on another thread,
// which sets ERROR_SUCCESS there, leaves this thread's code of its failed read as it was. On
// Windows the value is the system's, which starting and joining a thread may change.
TEST(Read, LastErrorIsEachThreadsOwn) {
  ScratchFolder folder;
  const qxplatform::WideString missing = WidePath(folder.path / "missing.gif");
  const qxplatform::WideString gif =
      WidePath(folder.Write("image.gif", SingleImageGif(1, 1, {1}).bytes));
  ASSERT_TRUE(FailedUntouched(ReadWithSentinels(missing.c_str())));
  ProbeOutcome other{};
  std::thread([&] { other = ProbeFile(gif.c_str()); }).join();
  EXPECT_EQ(other.answer, 1);
  EXPECT_EQ(other.lastError, ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}
#endif

}  // namespace
}  // namespace giftest
