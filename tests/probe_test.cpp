// The signature probe: a file is a GIF for the probe when its first four bytes are "GIF8".
#include <gtest/gtest.h>

#include "support/gif_bytes.h"
#include "support/plugin_calls.h"

namespace giftest {
namespace {

using giftest::PrintTo;

struct ProbeCase {
  const char* name;
  std::vector<uint8_t> start;
  int32_t expected;
};

class Probe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(Probe, AnswersFromTheFirstFourBytes) {
  ScratchFolder folder;
  const qxplatform::WideString path = WidePath(folder.Write("file", GetParam().start));
  EXPECT_EQ(qxCanReadFileW(path.c_str()), GetParam().expected);
}

std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

INSTANTIATE_TEST_SUITE_P(
    Cases, Probe,
    ::testing::Values(
        ProbeCase{"Gif87a", Bytes("GIF87a"), 1}, ProbeCase{"Gif89a", Bytes("GIF89a"), 1},
        ProbeCase{"ExactlyGif8", Bytes("GIF8"), 1}, ProbeCase{"AnyFifthByte", Bytes("GIF8\xff"), 1},
        ProbeCase{"CarriageReturnAfter", Bytes("GIF8\r\n"), 1}, ProbeCase{"Empty", {}, 0},
        ProbeCase{"OneByte", Bytes("G"), 0}, ProbeCase{"ThreeBytes", Bytes("GIF"), 0},
        ProbeCase{"Gif7", Bytes("GIF7a"), 0}, ProbeCase{"Gif9", Bytes("GIF9"), 0},
        ProbeCase{"LowerCase", Bytes("gif89a"), 0}, ProbeCase{"ZeroInside", {'G', 'I', 0, '8'}, 0},
        ProbeCase{"LeadingZero", {0, 'G', 'I', 'F', '8'}, 0},
        ProbeCase{"Png", {0x89, 'P', 'N', 'G'}, 0}),
    CaseName<ProbeCase>);

// The probe and the read judge independently.
TEST(Probe, ProbeAndReadJudgeApart) {
  ScratchFolder folder;
  const qxplatform::WideString damaged = WidePath(folder.Write("damaged.gif", Bytes("GIF89a?")));
  EXPECT_EQ(qxCanReadFileW(damaged.c_str()), 1);
  EXPECT_TRUE(FailedUntouched(ReadWithSentinels(damaged.c_str())));

  GifBytes gif;
  gif.Header("GIF00a").Screen(1, 1, 0, FourColours());
  gif.Image({.width = 1, .height = 1, .pixels = {1}}).Trailer();
  const qxplatform::WideString readable = WidePath(folder.Write("other.gif", gif.bytes));
  EXPECT_EQ(qxCanReadFileW(readable.c_str()), 0);
  const ReadOutcome outcome = ReadWithSentinels(readable.c_str());
  ASSERT_EQ(outcome.result, S_OK);
  GlobalFree(outcome.handle);
}

TEST(Exports, SaveAndWriteAlwaysRefuse) {
  EXPECT_EQ(qxCanSave(), 0);
  EXPECT_EQ(qxWriteImageW(), E_FAIL);
}

}  // namespace
}  // namespace giftest
