// The packed bitmap on its own: sizes and layout from AllocPackedDib, the pixel offset from
// FindDibBits, and what PackIndexCanvas writes for each form.
#include "bitmap/packed_dib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "bitmap/little_endian.h"
#include "qxplatform/global_block.h"
#include "support/fixtures.h"

namespace giftest {
namespace {

using giftest::PrintTo;

struct SizeCase {
  const char* name;
  uint16_t bitCount;
  int32_t width;
  int32_t height;
  uint32_t colourEntries;
  uint32_t imageSize;
};

class AllocSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(AllocSize, BlockIsHeaderTableAndRowsExactly) {
  const SizeCase& c = GetParam();
  const Dib dib = TakeDib(AllocPackedDib(c.bitCount, c.width, c.height));
  EXPECT_EQ(dib.blockSize, 40 + 4 * c.colourEntries + c.imageSize);
  EXPECT_EQ(dib.header.biSizeImage, c.imageSize);
  EXPECT_EQ(dib.header.biClrUsed, c.colourEntries);
  EXPECT_EQ(dib.header.biBitCount, c.bitCount);
  EXPECT_TRUE(
      std::all_of(dib.block.begin() + 40, dib.block.end(), [](uint8_t b) { return b == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Cases, AllocSize,
                         ::testing::Values(SizeCase{"OneByOneEightBit", 8, 1, 1, 256, 4},
                                           SizeCase{"OneByOneThirtyTwoBit", 32, 1, 1, 0, 4},
                                           SizeCase{"FiveByThreeEightBit", 8, 5, 3, 256, 24},
                                           SizeCase{"FiveByThreeThirtyTwoBit", 32, 5, 3, 0, 60},
                                           SizeCase{"OneBitRowsAreWords", 1, 33, 2, 2, 16}),
                         CaseName<SizeCase>);

// 40 + 4 x 65535 x height must stay within 32 bits: 16384 rows fit, 16385 do not.
// A read tells this refusal from a lack of memory by the same test.
TEST(AllocPackedDib, ThirtyTwoBitSizeLimitIsExact) {
  EXPECT_TRUE(PackedDibFits(32, 65535, 16384));
  EXPECT_FALSE(PackedDibFits(32, 65535, 16385));
  EXPECT_TRUE(PackedDibFits(8, 65535, 65535));
  EXPECT_EQ(AllocPackedDib(32, 65535, 16385), nullptr);
  EXPECT_EQ(AllocPackedDib(32, 65535, 65535), nullptr);
  HGLOBAL largest = AllocPackedDib(32, 65535, 16384);
  // A 32-bit process has no room for a block of 4 GiB.
  if (largest == nullptr && sizeof(void*) == 4) GTEST_SKIP() << "no address space for 4 GiB";
  ASSERT_NE(largest, nullptr);
  EXPECT_EQ(GlobalSize(largest), 40u + 4u * 65535u * 16384u);
  GlobalFree(largest);
}

TEST(AllocPackedDib, LargestEightBitBitmapFitsTheSizes) {
  HGLOBAL largest = AllocPackedDib(8, 65535, 65535);
  if (largest == nullptr) GTEST_SKIP() << "not enough memory here for 4 GiB";
  EXPECT_EQ(GlobalSize(largest), 40u + 1024u + 65536u * 65535u);
  GlobalFree(largest);
}

TEST(FindDibBits, SkipsHeaderAndColourTable) {
  struct Case {
    uint16_t bitCount;
    uint32_t colourEntries;
    size_t expectedOffset;
  };
  for (const Case& c : {Case{1, 0, 48}, Case{4, 0, 104}, Case{8, 0, 1064}, Case{16, 0, 40},
                        Case{24, 0, 40}, Case{32, 0, 40}, Case{8, 3, 52}, Case{32, 5, 60}}) {
    BITMAPINFOHEADER header{};
    header.biSize = 40;
    header.biBitCount = c.bitCount;
    header.biClrUsed = c.colourEntries;
    header = LittleEndian(header);  // as a block holds it
    EXPECT_EQ(FindDibBits(&header) - reinterpret_cast<uint8_t*>(&header),
              static_cast<std::ptrdiff_t>(c.expectedOffset))
        << c.bitCount << " bits, " << c.colourEntries << " entries";
  }
  BITMAPINFOHEADER longer{};
  longer.biSize = 108;
  longer.biBitCount = 32;
  longer = LittleEndian(longer);
  EXPECT_EQ(FindDibBits(&longer) - reinterpret_cast<uint8_t*>(&longer), 108);
}

// A 3 x 2 canvas over a two-entry table.
struct SmallCanvas {
  std::array<uint8_t, 3> top{0, 1, 5};
  std::array<uint8_t, 3> bottom{1, 1, 0};
  std::array<uint8_t*, 2> rows{top.data(), bottom.data()};
  std::array<GifColorType, 2> colours{{{10, 20, 30}, {40, 50, 60}}};
  ColorMapObject table{2, 1, false, colours.data()};
  IndexCanvas canvas{3, 2, rows.data()};
};

TEST(PackIndexCanvas, ReturnsAnUnlockedBlock) {
  SmallCanvas small;
  HGLOBAL block = PackIndexCanvas(small.canvas, 3, 2, small.table, -1);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(LoadDibHeader(GlobalLock(block)).biSize, 40u);
  EXPECT_FALSE(GlobalUnlock(block)) << "the host's lock must have been the only one";
  GlobalFree(block);
}

TEST(PackIndexCanvas, EightBitKeepsIndicesAndBlackensEntriesPastTheTable) {
  SmallCanvas small;
  const Dib dib = TakeDib(PackIndexCanvas(small.canvas, 3, 2, small.table, -1));
  EXPECT_EQ(dib.header.biClrUsed, 256u);
  EXPECT_EQ(dib.Palette(1).rgbRed, 40);
  EXPECT_EQ(dib.Palette(1).rgbBlue, 60);
  EXPECT_EQ(dib.Palette(2).rgbRed, 0);
  EXPECT_EQ(dib.Picture(), (std::vector<uint32_t>{0, 1, 5, 1, 1, 0}));
}

// Only the file's colours are written: the rest of the table is what the block was zeroed to,
// also when the memory was just given back dirty by an earlier block of the same size.
TEST(PackIndexCanvas, EightBitEntriesPastTheTableAreZeroInAReusedBlock) {
  const auto bytes = static_cast<SIZE_T>(PackedDibBytes(8, 3, 2));
  HGLOBAL dirty = GlobalAlloc(GMEM_MOVEABLE, bytes);
  ASSERT_NE(dirty, nullptr);
  std::memset(GlobalLock(dirty), 0xA5, bytes);
  GlobalUnlock(dirty);
  GlobalFree(dirty);

  SmallCanvas small;
  const Dib dib = TakeDib(PackIndexCanvas(small.canvas, 3, 2, small.table, -1));
  EXPECT_EQ(dib.Palette(0).rgbReserved, 0);
  EXPECT_EQ(dib.Palette(1).rgbReserved, 0);
  for (int entry = small.table.ColorCount; entry < 256; ++entry) {
    const RGBQUAD colour = dib.Palette(entry);
    ASSERT_EQ(colour.rgbBlue | colour.rgbGreen | colour.rgbRed | colour.rgbReserved, 0)
        << "entry " << entry;
  }
}

// Picture() words read as 0xAARRGGBB.
TEST(PackIndexCanvas, UnusedTransparentIndexStillGivesThirtyTwoBitsAllOpaque) {
  SmallCanvas small;
  const Dib dib = TakeDib(PackIndexCanvas(small.canvas, 3, 2, small.table, 200));
  EXPECT_EQ(dib.header.biBitCount, 32);
  EXPECT_EQ(dib.Picture(), (std::vector<uint32_t>{0xFF0A141E, 0xFF28323C, 0xFF000000, 0xFF28323C,
                                                  0xFF28323C, 0xFF0A141E}));
}

TEST(PackIndexCanvas, TransparentPixelsKeepTheirColour) {
  SmallCanvas small;
  const Dib dib = TakeDib(PackIndexCanvas(small.canvas, 3, 2, small.table, 1));
  EXPECT_EQ(dib.Picture(), (std::vector<uint32_t>{0xFF0A141E, 0x0028323C, 0xFF000000, 0x0028323C,
                                                  0x0028323C, 0xFF0A141E}));
}

// The block byte for byte, as a host reads it whatever its own byte order: the header's fields
// little-endian, colour table entries and pixels blue, green, red, then 0 or alpha. Nine pixels:
// one step of eight through the 32-bit packer and one on its own.
TEST(PackIndexCanvas, BlockIsTheSameBytesOnEveryHost) {
  std::array<uint8_t, 9> row{0, 1, 2, 0, 1, 2, 0, 1, 2};
  std::array<uint8_t*, 1> rows{row.data()};
  std::array<GifColorType, 3> colours{{{10, 20, 30}, {40, 50, 60}, {70, 80, 90}}};
  ColorMapObject table{3, 2, false, colours.data()};
  const IndexCanvas canvas{9, 1, rows.data()};

  using Bytes = std::vector<uint8_t>;
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes joined;
    for (const Bytes& part : parts) joined.insert(joined.end(), part.begin(), part.end());
    return joined;
  };
  // 9 x 1 pixels, one plane, 2953 pixels per metre.
  auto header = [](uint8_t bitCount, uint8_t imageSize, uint8_t entriesHigh) {
    return Bytes{40,       0,    0, 0, 9, 0,           0,         0, 1, 0, 0,    0,    1, 0,
                 bitCount, 0,    0, 0, 0, 0,           imageSize, 0, 0, 0, 0x89, 0x0B, 0, 0,
                 0x89,     0x0B, 0, 0, 0, entriesHigh, 0,         0, 0, 0, 0,    0};
  };
  const Bytes blue{30, 20, 10}, green{60, 50, 40}, red{90, 80, 70};
  const Bytes eightBit = join({header(8, 12, 1),
                               blue,
                               {0},
                               green,
                               {0},
                               red,
                               {0},
                               Bytes(size_t{4} * 253, 0),
                               {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 0, 0}});
  const Bytes opaque{0xFF}, clear{0};
  const Bytes thirtyTwoBit =
      join({header(32, 36, 0), blue, opaque, green, opaque, red, clear, blue, opaque, green, opaque,
            red, clear, blue, opaque, green, opaque, red, clear});
  EXPECT_EQ(TakeDib(PackIndexCanvas(canvas, 9, 1, table, -1)).block, eightBit);
  EXPECT_EQ(TakeDib(PackIndexCanvas(canvas, 9, 1, table, 2)).block, thirtyTwoBit);
}

}  // namespace
}  // namespace giftest
