// gifdib run as a subprocess, as a user runs it, against the built plug-in. Input GIFs are made
// here with giflib's encoder; PNG output is read back with libpng.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "qxgif.h"
#include "qxplatform/plugin_module.h"
#include "support/broken_gifs.h"
#include "support/fixtures.h"
#include "support/gifdib_runs.h"
#include "support/plugin_calls.h"
#include "tools/gif_writer/gif_writer.h"
#include "tools/gifdib/printable_name.h"

namespace {

namespace fs = std::filesystem;
using giftest::FileText;
using giftest::GifdibTest;
using giftest::Listing;
using giftest::MakePicture;
using giftest::Picture;
using giftest::PngContents;
using giftest::PrintTo;
using giftest::ReadPng;
using giftest::ReadPngFile;
using giftest::RunResult;
using giftest::StandardOutput;
using giftest::WriteGif;

uint32_t LittleEndian(const std::string& bytes, size_t at, int count) {
  uint32_t value = 0;
  for (int i = count - 1; i >= 0; --i) {
    value = value << 8 | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
  }
  return value;
}

TEST_F(GifdibTest, ProbeAnswersForEachFile) {
  std::ofstream(in_ / "text.txt") << "GIF? no, plain text\n";
  const std::ofstream emptyFile(in_ / "empty");
  const std::string text = (in_ / "text.txt").string();
  const std::string empty = (in_ / "empty").string();
  const std::string missing = (in_ / "missing.gif").string();
  // As gifdib prints them, whatever bytes TMPDIR holds.
  const std::string folder = PrintableName(in_.string());
  const std::string printedText = folder + "/text.txt";
  const std::string printedEmpty = folder + "/empty";
  const std::string printedMissing = folder + "/missing.gif";

  // Files that are not GIFs are answers; a file that cannot be read is an error, told after
  // the other files have their lines.
  const RunResult answers = Run({"probe", text, empty});
  ASSERT_TRUE(answers.exited);
  EXPECT_EQ(answers.exitCode, 0);
  EXPECT_EQ(answers.out + answers.err, printedText + ": no\n" + printedEmpty + ": no\n");
  const RunResult run = Run({"probe", GIFDIB_SAMPLE, text, missing, empty});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, std::string(GIFDIB_SAMPLE) + ": yes\n" + printedText + ": no\n" +
                         printedMissing + ": no\n" + printedEmpty + ": no\n");
  // Only the file that cannot be opened has a reason to give.
  EXPECT_EQ(run.err, "gifdib: cannot read " + printedMissing +
                         ": No such file or directory (error 2, ERROR_FILE_NOT_FOUND)\n");
}

// `value` in upper-case hexadecimal, at least `digits` long.
std::string Hex(uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*" PRIX32, digits, value);
  return text;
}

// The UTF-8 form of `code`, which is no surrogate.
std::string Utf8(uint32_t code) {
  auto byte = [](uint32_t value) { return static_cast<char>(value); };
  if (code < 0x80) return {byte(code)};
  if (code < 0x800) return {byte(0xC0 | code >> 6), byte(0x80 | (code & 0x3F))};
  if (code < 0x10000) {
    return {byte(0xE0 | code >> 12), byte(0x80 | (code >> 6 & 0x3F)), byte(0x80 | (code & 0x3F))};
  }
  return {byte(0xF0 | code >> 18), byte(0x80 | (code >> 12 & 0x3F)),
          byte(0x80 | (code >> 6 & 0x3F)), byte(0x80 | (code & 0x3F))};
}

// The code points of the controls (Cc), format characters (Cf) and line and paragraph
// separators (Zl, Zp) in a UnicodeData.txt, and of the Default_Ignorable_Code_Point set in a
// DerivedCoreProperties.txt; empty when either cannot be read.
std::vector<bool> EscapedCodePoints(const char* unicodeData, const char* coreProperties) {
  std::vector<bool> escaped;
  std::ifstream data(unicodeData);
  std::ifstream properties(coreProperties);
  if (!data || !properties) return escaped;
  escaped.resize(0x110000);
  uint32_t rangeFirst = 0;
  for (std::string line; std::getline(data, line);) {
    // code;name;category;...; a range is two lines, "<..., First>" and "<..., Last>".
    std::istringstream fields(line);
    std::string hex, name, category;
    std::getline(std::getline(std::getline(fields, hex, ';'), name, ';'), category, ';');
    const auto code = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
    if (name.ends_with(", First>")) {
      rangeFirst = code;
      continue;
    }
    const uint32_t first = name.ends_with(", Last>") ? rangeFirst : code;
    if (category == "Cc" || category == "Cf" || category == "Zl" || category == "Zp") {
      std::fill(escaped.begin() + first, escaped.begin() + code + 1, true);
    }
  }
  // "first..last ; Property # comment" or "code ; Property # comment".
  for (std::string line; std::getline(properties, line);) {
    std::istringstream fields(line);
    std::string range, separator, property;
    if (fields >> range >> separator >> property && property == "Default_Ignorable_Code_Point") {
      const size_t dots = range.find("..");
      const auto first = static_cast<uint32_t>(std::stoul(range, nullptr, 16));
      const auto last =
          dots == std::string::npos
              ? first
              : static_cast<uint32_t>(std::stoul(range.substr(dots + 2), nullptr, 16));
      std::fill(escaped.begin() + first, escaped.begin() + last + 1, true);
    }
  }
  return escaped;
}

// Every code point, between two letters, against Debian's unicode-data: the controls, format
// characters, separators and default-ignorable code points, and the braille blank, print byte
// by byte as \xHH (or \n, \r, \t), all else as it is but the backslash. The table in
// printable_name.cpp is Unicode 15.0.0's.
TEST(PrintableNameTest, EscapesExactlyTheInvisibleAndReorderingCharacters) {
  std::vector<bool> escaped =
      EscapedCodePoints(GIFDIB_UNICODE_DATA, GIFDIB_UNICODE_CORE_PROPERTIES);
  if (escaped.empty()) {
    GTEST_SKIP() << GIFDIB_UNICODE_DATA " or " GIFDIB_UNICODE_CORE_PROPERTIES
                                        " cannot be read (package unicode-data)";
  }
  // A symbol, but a blank one.
  escaped[0x2800] = true;
  std::vector<uint32_t> wrong;
  for (uint32_t code = 0; code < 0x110000; ++code) {
    if (code >= 0xD800 && code <= 0xDFFF) continue;  // not UTF-8
    const std::string bytes = Utf8(code);
    std::string expected = bytes;
    if (code == '\\') {
      expected = "\\\\";
    } else if (code == '\n' || code == '\r' || code == '\t') {
      expected = code == '\n' ? "\\n" : code == '\r' ? "\\r" : "\\t";
    } else if (escaped[code]) {
      expected.clear();
      for (const char character : bytes) expected += "\\x" + Hex(uint8_t(character), 2);
    }
    if (PrintableName("a" + bytes + "b") != "a" + expected + "b") wrong.push_back(code);
  }
  std::string listed;
  for (size_t at = 0; at < wrong.size() && at < 20; ++at) listed += " U+" + Hex(wrong[at], 4);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " code points printed against "
                             << GIFDIB_UNICODE_DATA " and " GIFDIB_UNICODE_CORE_PROPERTIES
                                                    " (another Unicode version?):"
                             << listed;
}

TEST_F(GifdibTest, InfoDescribesTheBitmap) {
  const RunResult sample = Run({"info", GIFDIB_SAMPLE});
  ASSERT_TRUE(sample.exited);
  EXPECT_EQ(sample.exitCode, 0) << sample.err;
  EXPECT_EQ(sample.out,
            "result: S_OK\n"
            "width: 160\n"
            "height: 120\n"
            "bits per pixel: 8\n"
            "colour table entries: 256\n"
            "transparent colour: no\n"
            "resolution x: 72\n"
            "resolution y: 72\n"
            "block size: 20264\n"  // 40 + 256 * 4 + 160 * 120
            "images: 1\n"
            "first image: left 0, top 0, width 160, height 120\n"
            "interlaced: no\n"
            "GIF colour table: global, 256 entries\n"
            "background index: 0\n"
            "transparent index: none\n");

  // Three interlaced frames, each with a control extension that names index 5 transparent.
  const fs::path gif = in_ / "transparent.gif";
  const Picture picture = MakePicture(37, 23, 8, 5);
  std::vector<GifPixelType> frames;
  for (int frame = 0; frame < 3; ++frame) {
    frames.insert(frames.end(), picture.indices.begin(), picture.indices.end());
  }
  int error = 0;
  ASSERT_TRUE(WriteGifFile(gif.c_str(),
                           {.width = picture.width,
                            .height = picture.height,
                            .colors = picture.colors,
                            .pixels = frames,
                            .frames = 3,
                            .interlaced = true,
                            .transparentIndex = picture.transparentIndex},
                           error));
  const RunResult transparent = Run({"info", gif.string()});
  ASSERT_TRUE(transparent.exited);
  EXPECT_EQ(transparent.exitCode, 0) << transparent.err;
  EXPECT_EQ(transparent.out,
            "result: S_OK\n"
            "width: 37\n"
            "height: 23\n"
            "bits per pixel: 32\n"
            "colour table entries: 0\n"
            "transparent colour: yes\n"
            "resolution x: 72\n"
            "resolution y: 72\n"
            "block size: 3444\n"  // 40 + 37 * 23 * 4
            "images: 3\n"
            "first image: left 0, top 0, width 37, height 23\n"
            "interlaced: yes\n"
            "GIF colour table: global, 8 entries\n"
            "background index: 0\n"
            "transparent index: 5\n");
}

// info frees the plug-in's bitmap before it reads the file again, and that second pass makes no
// canvas: its peak is what one read needs, as for a conversion, not a read and a half, so a file
// that the plug-in reads in a container is described there too.
TEST_F(GifdibTest, InfoHoldsTheMemoryOfOneReadAtMost) {
  constexpr uint16_t kSide = 8000;  // a canvas and an 8-bit bitmap of 61 MiB each
  giftest::GifBytes gif;
  gif.Header().Screen(kSide, kSide, 2, giftest::FourColours());
  gif.Image({.left = kSide - 1, .top = kSide - 1, .width = 1, .height = 1, .pixels = {1}});
  gif.Trailer();
  const fs::path file = scratch_.Write("in/large.gif", gif.bytes);
  // The most memory a run of gifdib held, in bytes.
  auto peak = [&](const std::vector<std::string>& arguments) -> uint64_t {
    const pid_t child = Start(arguments);
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child) return 0;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << FileText(ErrPath());
    return static_cast<uint64_t>(usage.ru_maxrss) * 1024;
  };
  // Writing a BMP copies nothing: the block goes to the file as it is.
  const uint64_t conversion = peak({"convert", file.string(), (out_ / "large.bmp").string()});
  const uint64_t info = peak({"info", file.string()});
  EXPECT_LT(info, conversion + uint64_t{kSide} * kSide / 4);
}

// Index 0 is a transparent index like any other, not the absence of one.
TEST_F(GifdibTest, InfoShowsTransparentIndexZero) {
  giftest::GifBytes gif;
  gif.Header().Screen(2, 1, 0, giftest::FourColours()).ControlExtension(true, 0);
  gif.Image({.width = 2, .height = 1, .pixels = {0, 1}}).Trailer();
  const fs::path file = scratch_.Write("in/zero.gif", gif.bytes);
  const RunResult run = Run({"info", file.string()});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("transparent colour: yes\n"), std::string::npos) << run.out;
  EXPECT_TRUE(run.out.ends_with("background index: 0\ntransparent index: 0\n")) << run.out;
}

TEST_F(GifdibTest, HelpAndNoArgumentsShowUsage) {
  const RunResult help = Run({"--help"});
  ASSERT_TRUE(help.exited);
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_TRUE(help.out.starts_with("usage: gifdib")) << help.out;

  const RunResult bare = Run({});
  ASSERT_TRUE(bare.exited);
  EXPECT_NE(bare.exitCode, 0);
  EXPECT_TRUE(bare.err.starts_with("usage: gifdib")) << bare.err;
}

// What gifdib prints is its result: standard output that takes nothing, or that is closed, is a
// failed write, told on stderr, whatever the command. probe flushes a "no" line before telling
// why; that flush fails, the buffer goes with it, and only the stream's error flag is left,
// without the reason.
TEST_F(GifdibTest, AFailedWriteToStandardOutputFails) {
  const std::string text = (in_ / "text.txt").string();
  std::ofstream(text) << "not a GIF\n";
  const std::pair<std::vector<std::string>, bool> commandsAndReasonKnown[] = {
      {{"--help"}, true},
      {{"--version"}, true},
      {{"info", GIFDIB_SAMPLE}, true},
      {{"probe", GIFDIB_SAMPLE, text}, false}};
  for (const auto& [output, reason] :
       {std::pair{StandardOutput::kFullDevice, "No space left on device"},
        {StandardOutput::kClosed, "Bad file descriptor"}}) {
    for (const auto& [arguments, reasonKnown] : commandsAndReasonKnown) {
      SCOPED_TRACE(arguments[0] + (output == StandardOutput::kClosed ? " >&-" : " >/dev/full"));
      const RunResult run = Run(arguments, {}, output);
      ASSERT_TRUE(run.exited);
      EXPECT_EQ(run.exitCode, 1);
      EXPECT_EQ(run.err, "gifdib: cannot write standard output" +
                             (reasonKnown ? std::string(": ") + reason : "") + "\n");
    }
  }
}

// `text` as one word of a shell command, whatever it holds (a TMPDIR with blanks, say).
std::string ShellWord(std::string_view text) {
  std::string word = "'";
  for (const char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

// The module's version comes from the note in its file, also after strip has removed the plain
// .note sections, as Debian's packaging does; a module without the note states none. A module's
// name and its note's text print escaped, as file names do.
TEST_F(GifdibTest, VersionNamesTheModulesVersion) {
  const fs::path stripped = out_ / "stripped.so";
  const fs::path withoutNote = out_ / "without-note.so";
  for (const auto& [copy, sections] : {std::pair{stripped, ".comment --remove-section=.note"},
                                       {withoutNote, ".note.qxgif.version"}}) {
    const std::string strip = std::string(QXGIF_STRIP) + " --remove-section=" + sections + " -o " +
                              ShellWord(copy.string()) + " " + ShellWord(QXGIF_PLUGIN_PATH);
    ASSERT_EQ(std::system(strip.c_str()), 0) << strip;
  }
  // A name with an escape sequence and a right-to-left override; in its note the owner, its
  // padding, then the version, whose first five bytes become an escape sequence's start and a
  // line separator.
  const fs::path forged =
      out_ / "forged\x1B[2J\xE2\x80\xAE.so";  // NOLINT(misc-misleading-bidirectional): wanted
  std::string module = FileText(QXGIF_PLUGIN_PATH);
  const std::string_view ourVersion = QXGIF_VERSION_STRING;
  const size_t noteAt = module.find(std::string("qxgif\0\0\0", 8).append(ourVersion));
  ASSERT_NE(noteAt, std::string::npos);
  module.replace(noteAt + 8, 5, "\x1B[\u2028");
  std::ofstream(forged, std::ios::binary) << module;

  const std::string stated = ", file version " QXGIF_VERSION_STRING "\n";
  const std::string printedOut = PrintableName(out_.string());
  const std::string forgedStated =
      std::string(", file version \\x1B[\\xE2\\x80\\xA8").append(ourVersion.substr(5)) + "\n";
  for (const auto& [path, printed, version] :
       {std::tuple<std::string, std::string, std::string>{QXGIF_PLUGIN_PATH, QXGIF_PLUGIN_PATH,
                                                          stated},
        {stripped.string(), printedOut + "/stripped.so", stated},
        {withoutNote.string(), printedOut + "/without-note.so", "\n"},
        {forged.string(), printedOut + "/forged\\x1B[2J\\xE2\\x80\\xAE.so", forgedStated}}) {
    SCOPED_TRACE(path);
    const RunResult run = Run({"--plugin", path, "--version"});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(
        run.out,
        std::string("gifdib " QXGIF_VERSION_STRING "\nplug-in: ").append(printed).append(version));
  }
}

struct PngCase {
  const char* name;
  int width;
  int height;
  int colorCount;
  int transparentIndex;
};

class GifdibPngTest : public GifdibTest, public testing::WithParamInterface<PngCase> {};

// The PNG must show exactly the encoded picture, upright: palette indices and colours for the
// 8-bit form, RGBA with alpha 0 at the transparent index for the 32-bit form.
TEST_P(GifdibPngTest, ConvertMatchesWhatWasEncoded) {
  const PngCase& param = GetParam();
  const Picture picture =
      MakePicture(param.width, param.height, param.colorCount, param.transparentIndex);
  const fs::path gif = in_ / "picture.gif";
  ASSERT_TRUE(WriteGif(gif, picture));
  const fs::path png = out_ / "picture.png";

  const RunResult run = Run({"convert", gif.string(), png.string()});
  ASSERT_TRUE(run.exited);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out + run.err, "");
  EXPECT_EQ(Listing(out_), std::set<std::string>{"picture.png"});

  PngContents contents;
  ASSERT_TRUE(ReadPngFile(png, contents));
  ASSERT_EQ(contents.width, static_cast<png_uint_32>(picture.width));
  ASSERT_EQ(contents.height, static_cast<png_uint_32>(picture.height));
  const auto width = static_cast<size_t>(picture.width);
  if (picture.transparentIndex < 0) {
    ASSERT_EQ(contents.colorType, PNG_COLOR_TYPE_PALETTE);
    EXPECT_FALSE(contents.hasTransparencyChunk);
    const uint8_t highest = *std::max_element(picture.indices.begin(), picture.indices.end());
    ASSERT_GT(contents.palette.size(), size_t{highest});
    for (size_t i = 0; i < std::min(contents.palette.size(), picture.colors.size()); ++i) {
      const png_color& got = contents.palette[i];
      const GifColorType& want = picture.colors[i];
      ASSERT_TRUE(got.red == want.Red && got.green == want.Green && got.blue == want.Blue)
          << "palette entry " << i;
    }
    ASSERT_EQ(contents.rowBytes, width);
    for (int y = 0; y < picture.height; ++y) {
      const uint8_t* row = contents.pixels.data() + static_cast<size_t>(y) * width;
      for (int x = 0; x < picture.width; ++x) {
        ASSERT_EQ(row[x], picture.At(x, y)) << "at " << x << ", " << y;
      }
    }
  } else {
    ASSERT_EQ(contents.colorType, PNG_COLOR_TYPE_RGB_ALPHA);
    ASSERT_EQ(contents.bitDepth, 8);
    ASSERT_EQ(contents.rowBytes, 4 * width);
    for (int y = 0; y < picture.height; ++y) {
      const uint8_t* row = contents.pixels.data() + static_cast<size_t>(y) * 4 * width;
      for (int x = 0; x < picture.width; ++x) {
        const uint8_t index = picture.At(x, y);
        const GifColorType& color = picture.colors[index];
        const uint8_t* got = row + 4 * static_cast<size_t>(x);
        const uint8_t alpha = index == picture.transparentIndex ? 0 : 255;
        ASSERT_TRUE(got[0] == color.Red && got[1] == color.Green && got[2] == color.Blue &&
                    got[3] == alpha)
            << "at " << x << ", " << y;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Pictures, GifdibPngTest,
                         testing::Values(PngCase{"Large8Bit", 4096, 4096, 256, -1},
                                         // Rows of 37 bytes are padded to 40 in the bitmap.
                                         PngCase{"PaddedRows8Bit", 37, 23, 4, -1},
                                         PngCase{"Transparent32Bit", 37, 23, 8, 5}),
                         giftest::CaseName<PngCase>);

// The BMP is a file header and then the plug-in's block unchanged; it replaces an older file.
TEST_F(GifdibTest, ConvertToBmpPrefixesTheBlock) {
  for (const int transparentIndex : {-1, 5}) {
    SCOPED_TRACE(transparentIndex < 0 ? "8 bits" : "32 bits");
    const Picture picture = MakePicture(37, 23, 8, transparentIndex);
    const fs::path gif = in_ / "picture.gif";
    ASSERT_TRUE(WriteGif(gif, picture));
    const qxplatform::WideString widePath = giftest::WidePath(gif);
    const giftest::ReadOutcome read = giftest::ReadWithSentinels(widePath.c_str());
    ASSERT_EQ(read.result, S_OK);
    const std::vector<uint8_t> block = giftest::TakeDib(read.handle).block;
    const fs::path bmp = out_ / "picture.bmp";
    std::ofstream(bmp) << "an older file";

    const RunResult run = Run({"convert", gif.string(), bmp.string()});
    ASSERT_TRUE(run.exited);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Listing(out_), std::set<std::string>{"picture.bmp"});

    const std::string file = FileText(bmp);
    ASSERT_EQ(file.size(), 14 + block.size());
    EXPECT_EQ(file.substr(0, 2), "BM");
    EXPECT_EQ(LittleEndian(file, 2, 4), file.size());
    EXPECT_EQ(LittleEndian(file, 6, 4), 0u);  // both reserved words
    const uint32_t pixelOffset = LittleEndian(file, 10, 4);
    EXPECT_EQ(pixelOffset, transparentIndex < 0 ? 14u + 40 + 256 * 4 : 14u + 40);
    EXPECT_TRUE(file.substr(14) == std::string(block.begin(), block.end()));
    // The pixel array starts with the bottom row's first pixel.
    ASSERT_LT(pixelOffset, file.size());
    const uint8_t bottomLeft = picture.At(0, picture.height - 1);
    if (transparentIndex < 0) {
      EXPECT_EQ(static_cast<uint8_t>(file[pixelOffset]), bottomLeft);
    } else {
      EXPECT_EQ(static_cast<uint8_t>(file[pixelOffset]), picture.colors[bottomLeft].Blue);
      EXPECT_EQ(static_cast<uint8_t>(file[pixelOffset + 2]), picture.colors[bottomLeft].Red);
    }
  }
}

struct ErrorCase {
  const char* name;
  std::vector<std::string> arguments;  // {in}, {out}, {sample}, {notplugin} are filled in
  const char* says;                    // part of the message
};

class GifdibErrorTest : public GifdibTest, public testing::WithParamInterface<ErrorCase> {
 protected:
  std::string Fill(std::string argument) const {
    const std::pair<const char*, std::string> names[] = {{"{in}", in_.string()},
                                                         {"{out}", out_.string()},
                                                         {"{sample}", GIFDIB_SAMPLE},
                                                         {"{notplugin}", NOT_A_PLUGIN_PATH}};
    for (const auto& [name, value] : names) {
      if (const size_t at = argument.find(name); at != std::string::npos) {
        argument.replace(at, std::strlen(name), value);
      }
    }
    return argument;
  }
};

// A clear one-line message, a failing exit, no crash, and nothing left in the output folder
// beyond what was there: neither the output nor a temporary.
TEST_P(GifdibErrorTest, FailsCleanly) {
  std::ofstream(in_ / "text.txt") << "plain text\n";
  const fs::path damaged = in_ / "damaged.gif";
  ASSERT_TRUE(WriteGif(damaged, MakePicture(64, 64, 256, -1)));
  fs::resize_file(damaged, fs::file_size(damaged) / 2);
  fs::create_directory(out_ / "taken.png");
  const std::set<std::string> inputs = Listing(in_);

  std::vector<std::string> arguments;
  for (const std::string& argument : GetParam().arguments) arguments.push_back(Fill(argument));
  const RunResult run = Run(arguments);

  ASSERT_TRUE(run.exited);
  EXPECT_NE(run.exitCode, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("gifdib: ")) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_TRUE(run.err.ends_with("\n")) << run.err;
  EXPECT_NE(run.err.find(GetParam().says), std::string::npos) << run.err;
  EXPECT_EQ(Listing(out_), std::set<std::string>{"taken.png"});
  EXPECT_TRUE(fs::is_empty(out_ / "taken.png"));
  EXPECT_EQ(Listing(in_), inputs);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, GifdibErrorTest,
    testing::Values(
        ErrorCase{"NoCommand", {"--plugin", "{notplugin}"}, "no command"},
        ErrorCase{"UnknownCommand", {"show", "{sample}"}, "unknown command show"},
        ErrorCase{"UnknownOption", {"--verbose", "info", "{sample}"}, "unknown option"},
        ErrorCase{"PluginPathMissing", {"--plugin"}, "needs a path"},
        ErrorCase{"ProbeWithoutFiles", {"probe"}, "wrong number"},
        ErrorCase{"InfoWithTwoFiles", {"info", "{sample}", "{sample}"}, "wrong number"},
        ErrorCase{"ConvertWithoutOutput", {"convert", "{sample}"}, "wrong number"},
        ErrorCase{"PluginNotLoadable",
                  {"--plugin", "{in}/none.so", "convert", "{sample}", "{out}/a.png"},
                  "cannot load plug-in"},
        ErrorCase{"PluginWithoutExports",
                  {"--plugin", "{notplugin}", "convert", "{sample}", "{out}/a.png"},
                  "has no export qxCanReadFileW"},
        ErrorCase{"MissingFile",
                  {"convert", "{in}/missing.gif", "{out}/a.png"},
                  "No such file or directory"},
        ErrorCase{"FolderAsInput", {"info", "{in}"}, "Is a directory"},
        ErrorCase{"NotAGif", {"convert", "{in}/text.txt", "{out}/a.bmp"}, "not a GIF file"},
        ErrorCase{"DamagedGif",
                  {"convert", "{in}/damaged.gif", "{out}/a.png"},
                  "the file ends inside image 1's data"},
        ErrorCase{"InfoOfDamagedGif", {"info", "{in}/damaged.gif"}, "answered E_FAIL"},
        ErrorCase{"UnknownOutputType", {"convert", "{sample}", "{out}/a.jpg"}, ".bmp or .png"},
        ErrorCase{"OutputFolderMissing",
                  {"convert", "{sample}", "{out}/none/a.png"},
                  "No such file or directory"},
        // Written in full, then the rename onto a folder fails: the temporary must go.
        ErrorCase{"OutputIsAFolder", {"convert", "{sample}", "{out}/taken.png"}, "Is a directory"}),
    giftest::CaseName<ErrorCase>);

// ---- Why a read failed ----

std::vector<uint8_t> Broken(std::string_view name) {
  for (giftest::BrokenGif& broken : giftest::BrokenGifs()) {
    if (broken.name == name) return std::move(broken.bytes);
  }
  ADD_FAILURE() << "no broken file " << name;
  return {};
}

// An 8 x 2 screen with `images` images of 2 x 2; `last` is the last one's descriptor.
std::vector<uint8_t> Frames(int images, const giftest::ImageSpec& last, bool trailer) {
  giftest::GifBytes gif;
  gif.Header().Screen(8, 2, 0, giftest::FourColours());
  for (int image = 1; image < images; ++image) {
    gif.Image({.width = 2, .height = 2, .pixels = {0, 1, 2, 3}});
  }
  gif.Image(last);
  if (trailer) gif.Trailer();
  return gif.bytes;
}

struct MessageCase {
  const char* name;
  std::vector<uint8_t> bytes;
  // What follows "gifdib: NAME: the plug-in answered E_FAIL: ": the reason, then the code the
  // plug-in left as the thread's last-error value.
  const char* line;
};

class GifdibMessageTest : public GifdibTest, public testing::WithParamInterface<MessageCase> {};

TEST_P(GifdibMessageTest, NamesTheReasonAndTheImage) {
  const fs::path gif = scratch_.Write("in/file.gif", GetParam().bytes);
  const RunResult run = Run({"info", gif.string()});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "gifdib: " + PrintableName(gif.string()) +
                         ": the plug-in answered E_FAIL: " + GetParam().line + "\n");
}

const giftest::ImageSpec kSmallImage{.width = 2, .height = 2, .pixels = {3, 2, 1, 0}};

INSTANTIATE_TEST_SUITE_P(
    Reasons, GifdibMessageTest,
    testing::Values(
        MessageCase{"NotAGif", Broken("NotAGif"),
                    "not a GIF file: it does not begin with \"GIF\" (error 11, ERROR_BAD_FORMAT)"},
        MessageCase{"ShortGlobalTable", Broken("ShortGlobalTable"),
                    "the header, logical screen descriptor or global colour table is cut short "
                    "or cannot be read (error 38, ERROR_HANDLE_EOF)"},
        MessageCase{"ZeroHeight", Broken("ZeroHeight"),
                    "the logical screen is 4 x 0: it has no pixels (error 13, ERROR_INVALID_DATA)"},
        MessageCase{"StrayByteBeforeAnyImage", Broken("StrayByteWhereABlockStarts"),
                    "a byte that starts no block where one must, before any image (error 13, "
                    "ERROR_INVALID_DATA)"},
        MessageCase{"EndsAfterFiveImages", Frames(5, kSmallImage, false),
                    "the file ends before its trailer, after image 5 (error 38, ERROR_HANDLE_EOF)"},
        MessageCase{"CodeSizeAboveEight", Broken("CodeSizeAboveEight"),
                    "image 1: its descriptor or local colour table is cut short, or its LZW "
                    "minimum code size is above 8 (error 13, ERROR_INVALID_DATA)"},
        MessageCase{"ThirdImageTooWide",
                    Frames(3, {.left = 6, .width = 4, .height = 1, .pixels = {0, 0, 0, 0}}, true),
                    "image 3 reaches beyond the logical screen (left 6 + width 4 > 8) (error 13, "
                    "ERROR_INVALID_DATA)"},
        MessageCase{"SecondImageTooHigh",
                    Frames(2, {.top = 1, .width = 1, .height = 2, .pixels = {0, 0}}, true),
                    "image 2 reaches beyond the logical screen (top 1 + height 2 > 2) (error 13, "
                    "ERROR_INVALID_DATA)"},
        MessageCase{"SecondImageEndsEarly", Broken("SecondImageEndsEarly"),
                    "the file ends inside image 2's data (error 38, ERROR_HANDLE_EOF)"},
        MessageCase{"SecondImageCorrupt", Broken("SecondImageCorrupt"),
                    "image 2's data is corrupt (error 13, ERROR_INVALID_DATA)"},
        MessageCase{"ExtensionCutShort", Broken("ExtensionCutShort"),
                    "an extension is cut short or cannot be read, before any image (error 13, "
                    "ERROR_INVALID_DATA)"},
        // Cut in its second sub-block, which giflib reads in another call than the first.
        MessageCase{"ExtensionCutInALaterSubBlockAfterImageOne",
                    [] {
                      giftest::GifBytes gif;
                      gif.Header().Screen(8, 2, 0, giftest::FourColours()).Image(kSmallImage);
                      gif.Raw({0x21, 0xFE, 3, 'a', 'b', 'c', 5, 'd'});
                      return gif.bytes;
                    }(),
                    "an extension is cut short or cannot be read, after image 1 (error 13, "
                    "ERROR_INVALID_DATA)"},
        MessageCase{"NoColourTable", Broken("NoColourTableAtAll"),
                    "no colour table: the first image has no local one and the file no global "
                    "one (error 13, ERROR_INVALID_DATA)"}),
    giftest::CaseName<MessageCase>);

}  // namespace
