// gifdib run as a subprocess, as a user runs it, against the built plug-in. Input GIFs are made
// here with giflib's encoder; PNG output is read back with libpng.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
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
#include "support/plugin_calls.h"
#include "tools/gif_writer/gif_writer.h"
#include "tools/gifdib/output_file.h"
#include "tools/gifdib/printable_name.h"

namespace {

namespace fs = std::filesystem;
using giftest::PrintTo;

// ---- Pictures made with giflib's encoder ----

struct Picture {
  int width;
  int height;
  std::vector<GifColorType> colors;  // a power of two entries, 2 to 256
  std::vector<uint8_t> indices;      // top row first
  int transparentIndex = -1;

  uint8_t At(int x, int y) const { return indices[static_cast<size_t>(y) * width + x]; }
};

// Every index differs from the one above, below, left and right of it, and no row or column
// repeats at a short distance, so a flipped, mirrored or mis-strided copy cannot match.
Picture MakePicture(int width, int height, int colorCount, int transparentIndex) {
  Picture picture{width, height, {}, {}, transparentIndex};
  for (int i = 0; i < colorCount; ++i) {
    picture.colors.push_back(GifColorType{static_cast<GifByteType>(i),
                                          static_cast<GifByteType>(255 - i),
                                          static_cast<GifByteType>((i * 37 + 11) & 255)});
  }
  picture.indices.resize(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int value = x + 3 * y + (x / 7) * (y / 5) + (x * y) / 97;
      picture.indices[static_cast<size_t>(y) * width + x] =
          static_cast<uint8_t>(value % colorCount);
    }
  }
  return picture;
}

bool WriteGif(const fs::path& path, const Picture& picture) {
  int error = 0;
  return WriteGifFile(path.c_str(),
                      {.width = picture.width,
                       .height = picture.height,
                       .colors = picture.colors,
                       .pixels = picture.indices,
                       .transparentIndex = picture.transparentIndex},
                      error);
}

// ---- Reading PNG files back ----

struct PngContents {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int colorType = -1;
  int bitDepth = 0;
  bool hasTransparencyChunk = false;
  std::vector<png_color> palette;
  size_t rowBytes = 0;
  std::vector<uint8_t> pixels;  // top row first; palette images one byte per pixel
};

// The one function libpng may jump out of; the objects it fills belong to the caller.
bool ReadPng(std::FILE* file, PngContents& contents) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_init_io(png, file);
  png_read_info(png, info);
  contents.width = png_get_image_width(png, info);
  contents.height = png_get_image_height(png, info);
  contents.colorType = png_get_color_type(png, info);
  contents.bitDepth = png_get_bit_depth(png, info);
  contents.hasTransparencyChunk = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  png_colorp palette = nullptr;
  int paletteSize = 0;
  if (png_get_PLTE(png, info, &palette, &paletteSize) != 0) {
    contents.palette.assign(palette, palette + paletteSize);
  }
  // Indices of fewer than 8 bits come out one to a byte, whatever depth was written.
  png_set_packing(png);
  png_read_update_info(png, info);
  contents.rowBytes = png_get_rowbytes(png, info);
  contents.pixels.resize(contents.rowBytes * contents.height);
  for (png_uint_32 y = 0; y < contents.height; ++y) {
    png_read_row(png, contents.pixels.data() + y * contents.rowBytes, nullptr);
  }
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

bool ReadPngFile(const fs::path& path, PngContents& contents) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  const bool ok = ReadPng(file, contents);
  std::fclose(file);
  return ok;
}

// ---- Running gifdib ----

struct RunResult {
  bool exited = false;  // false: killed by a signal, or never started
  int exitCode = -1;
  std::string out;
  std::string err;
};

std::string FileText(const fs::path& path) {
  const std::vector<uint8_t> bytes = giftest::FileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

std::set<std::string> Listing(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

uint32_t LittleEndian(const std::string& bytes, size_t at, int count) {
  uint32_t value = 0;
  for (int i = count - 1; i >= 0; --i) {
    value = value << 8 | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
  }
  return value;
}

class GifdibTest : public testing::Test {
 protected:
  void SetUp() override {
    in_ = root_ / "in";
    out_ = root_ / "out";
    fs::create_directory(in_);
    fs::create_directory(out_);
    fs::create_directory(root_ / "io");
  }

  // Another user may be unable to reach the build folder (a clone in root's home, say), so that
  // user runs a copy of gifdib, its plug-in and the platform library from the scratch folder,
  // which finds the library through LD_LIBRARY_PATH.
  fs::path CopiedGifdib() const {
    const fs::path bin = root_ / "bin";
    if (fs::exists(bin)) return bin / "gifdib";
    fs::create_directory(bin);
    fs::permissions(bin, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    for (const fs::directory_entry& entry :
         fs::directory_iterator(fs::path(GIFDIB_PATH).parent_path())) {
      const std::string name = entry.path().filename().string();
      if (name == "gifdib" || name == "libqxgif.so" || name.starts_with("libqxplatform.so")) {
        fs::copy(entry.path(), bin / name, fs::copy_options::copy_symlinks);
      }
    }
    return bin / "gifdib";
  }

  // Starts gifdib with `arguments`, as the user `user` when one is given (the test is root then).
  pid_t Start(const std::vector<std::string>& arguments, std::optional<uid_t> user = {}) const {
    const std::string program = user ? CopiedGifdib().string() : std::string(GIFDIB_PATH);
    const std::string libraries = "LD_LIBRARY_PATH=" + fs::path(program).parent_path().string();
    std::vector<char*> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
      if (!user || !std::string_view(*variable).starts_with("LD_LIBRARY_PATH=")) {
        environment.push_back(*variable);
      }
    }
    if (user) environment.push_back(const_cast<char*>(libraries.c_str()));
    environment.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const int out = open(OutPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = open(ErrPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t child = fork();
    if (child == 0) {
      if (dup2(out, 1) == -1 || dup2(err, 2) == -1) _exit(127);
      if (user && (setgroups(0, nullptr) != 0 || setgid(*user) != 0 || setuid(*user) != 0)) {
        _exit(127);
      }
      execve(program.c_str(), argv.data(), environment.data());
      _exit(127);
    }
    close(out);
    close(err);
    return child;
  }

  RunResult Finish(pid_t child) const {
    RunResult result;
    int status = 0;
    if (child == -1 || waitpid(child, &status, 0) != child) return result;
    result.exited = WIFEXITED(status);
    result.exitCode = result.exited ? WEXITSTATUS(status) : -1;
    result.out = FileText(OutPath());
    result.err = FileText(ErrPath());
    return result;
  }

  RunResult Run(const std::vector<std::string>& arguments, std::optional<uid_t> user = {}) const {
    return Finish(Start(arguments, user));
  }

  fs::path OutPath() const { return root_ / "io" / "stdout"; }
  fs::path ErrPath() const { return root_ / "io" / "stderr"; }

  giftest::ScratchFolder scratch_;
  const fs::path& root_ = scratch_.path;
  fs::path in_;   // inputs
  fs::path out_;  // outputs, and only those
};

TEST_F(GifdibTest, ProbeAnswersForEachFile) {
  std::ofstream(in_ / "text.txt") << "GIF? no, plain text\n";
  const std::ofstream emptyFile(in_ / "empty");
  const std::string text = (in_ / "text.txt").string();
  const std::string empty = (in_ / "empty").string();
  const std::string missing = (in_ / "missing.gif").string();

  // Files that are not GIFs are answers; a file that cannot be read is an error, told after
  // the other files have their lines.
  const RunResult answers = Run({"probe", text, empty});
  ASSERT_TRUE(answers.exited);
  EXPECT_EQ(answers.exitCode, 0);
  EXPECT_EQ(answers.out + answers.err, text + ": no\n" + empty + ": no\n");
  const RunResult run = Run({"probe", GIFDIB_SAMPLE, text, missing, empty});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, std::string(GIFDIB_SAMPLE) + ": yes\n" + text + ": no\n" + missing + ": no\n" +
                         empty + ": no\n");
  // Only the file that cannot be opened has a reason to give.
  EXPECT_EQ(run.err, "gifdib: cannot read " + missing +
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
// separators (Zl, Zp) in a UnicodeData.txt; empty when it cannot be read.
std::vector<bool> EscapedCategories(const char* path) {
  std::vector<bool> escaped;
  std::ifstream file(path);
  if (!file) return escaped;
  escaped.resize(0x110000);
  uint32_t rangeFirst = 0;
  for (std::string line; std::getline(file, line);) {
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
  return escaped;
}

// Every code point, between two letters, against the categories in Debian's unicode-data: the
// controls, format characters and separators print byte by byte as \xHH (or \n, \r, \t), all
// else as it is but the backslash. The table in printable_name.cpp is Unicode 15.0.0's.
TEST(PrintableNameTest, EscapesExactlyTheControlFormatAndSeparatorCharacters) {
  const std::vector<bool> escaped = EscapedCategories(GIFDIB_UNICODE_DATA);
  if (escaped.empty()) GTEST_SKIP() << GIFDIB_UNICODE_DATA " cannot be read (package unicode-data)";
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
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " code points printed against the categories of "
                             << GIFDIB_UNICODE_DATA " (another Unicode version?):" << listed;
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

// The module's version comes from the note in its file, also after strip has removed the plain
// .note sections, as Debian's packaging does; a module without the note states none. A module's
// name and its note's text print escaped, as file names do.
TEST_F(GifdibTest, VersionNamesTheModulesVersion) {
  const fs::path stripped = out_ / "stripped.so";
  const fs::path withoutNote = out_ / "without-note.so";
  for (const auto& [copy, sections] : {std::pair{stripped, ".comment --remove-section=.note"},
                                       {withoutNote, ".note.qxgif.version"}}) {
    const std::string strip = std::string(QXGIF_STRIP) + " --remove-section=" + sections + " -o " +
                              copy.string() + " " + QXGIF_PLUGIN_PATH;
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
  const std::string forgedStated =
      std::string(", file version \\x1B[\\xE2\\x80\\xA8").append(ourVersion.substr(5)) + "\n";
  for (const auto& [path, printed, version] :
       {std::tuple<std::string, std::string, std::string>{QXGIF_PLUGIN_PATH, QXGIF_PLUGIN_PATH,
                                                          stated},
        {stripped.string(), stripped.string(), stated},
        {withoutNote.string(), withoutNote.string(), "\n"},
        {forged.string(), (out_ / "forged\\x1B[2J\\xE2\\x80\\xAE.so").string(), forgedStated}}) {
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
  EXPECT_EQ(run.err,
            "gifdib: " + gif.string() + ": the plug-in answered E_FAIL: " + GetParam().line + "\n");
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

// ---- What gifdib writes, and the names it prints ----

constexpr uid_t kNobody = 65534;  // and its group, nogroup
constexpr std::pair<uid_t, gid_t> kNobodysFile{kNobody, kNobody};

struct OutputCase {
  const char* name;
  std::vector<std::string> arguments;  // {in} and {out} are the folders; "convert" reads sample.gif
  int existingMode;                    // of a file already at {out}/picture.png; -1 for none
  std::optional<uid_t> user;           // who runs gifdib, when not the test's user
  std::optional<std::pair<uid_t, gid_t>>
      existingOwner;  // of the existing file, when not the test's
  int exitCode;
  std::string printed;  // stdout then stderr, with {in} and {out} filled in
  std::set<std::string> outputs;
  int modeAfter;  // of {out}/picture.png; -1 for no check
};

class GifdibOutputTest : public GifdibTest, public testing::WithParamInterface<OutputCase> {
 protected:
  std::string Fill(std::string text) const {
    for (const auto& [name, value] : {std::pair{"{in}", in_.string()}, {"{out}", out_.string()}}) {
      for (size_t at; (at = text.find(name)) != std::string::npos;)
        text.replace(at, std::strlen(name), value);
    }
    return text;
  }
};

TEST_P(GifdibOutputTest, WritesAndNamesAsAShellWould) {
  const OutputCase& c = GetParam();
  if ((c.user || c.existingOwner) && (getuid() != 0 || !QXGIF_ROOT_TESTS)) {
    GTEST_SKIP() << "switching to another user, or giving a file to one, needs root, and the "
                    "build to allow it";
  }
  umask(022);
  fs::copy_file(GIFDIB_SAMPLE, in_ / "sample.gif");
  const fs::path existing = out_ / "picture.png";
  if (c.existingMode != -1) {
    std::ofstream(existing) << "an older file";
    chmod(existing.c_str(), static_cast<mode_t>(c.existingMode));
    if (c.existingOwner) {
      ASSERT_EQ(chown(existing.c_str(), c.existingOwner->first, c.existingOwner->second), 0);
    }
  }
  // Another user may make files in the output folder, so only the file's own rights stop them.
  if (c.user) chmod(out_.c_str(), 0777);

  std::vector<std::string> arguments;
  for (const std::string& argument : c.arguments) arguments.push_back(Fill(argument));
  // Names that are not UTF-8 (the Latin-1 case) are made as they are given.
  for (const std::string& argument : arguments) {
    if (argument.ends_with(".gif") && !fs::exists(argument)) {
      fs::copy_file(GIFDIB_SAMPLE, argument);
    }
  }
  const RunResult run = Run(arguments, c.user);
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
  EXPECT_EQ(run.out + run.err, Fill(c.printed));
  EXPECT_EQ(Listing(out_), c.outputs);
  if (c.existingMode != -1) {
    EXPECT_EQ(FileText(existing) == "an older file", c.exitCode != 0) << "replaced";
  }
  for (const std::string& output : c.outputs) {
    PngContents contents;
    if (output.ends_with(".png") && FileText(out_ / output) != "an older file") {
      EXPECT_TRUE(ReadPngFile(out_ / output, contents)) << output;
      EXPECT_EQ(contents.width, 160u) << output;
    }
  }
  struct stat status {};
  if (c.modeAfter != -1 && stat(existing.c_str(), &status) == 0) {
    EXPECT_EQ(status.st_mode & 07777, static_cast<mode_t>(c.modeAfter));
  }
  if (c.existingOwner) {
    EXPECT_EQ(std::pair(status.st_uid, status.st_gid), *c.existingOwner) << "owner and group";
  }
}

const std::string kLongestName = std::string(251, 'n') + ".png";

INSTANTIATE_TEST_SUITE_P(
    Outputs, GifdibOutputTest,
    testing::Values(
        OutputCase{"NewFileFollowsTheUmask",
                   {"convert", "{in}/sample.gif", "{out}/picture.png"},
                   -1,
                   {},
                   {},
                   0,
                   "",
                   {"picture.png"},
                   0644},
        OutputCase{"ReplacedFileKeepsItsMode",
                   {"convert", "{in}/sample.gif", "{out}/picture.png"},
                   0600,
                   {},
                   {},
                   0,
                   "",
                   {"picture.png"},
                   0600},
        // Group write is more than the umask would give a new file.
        OutputCase{"ReplacedFileKeepsItsModeBeyondTheUmask",
                   {"convert", "{in}/sample.gif", "{out}/picture.png"},
                   0775,
                   {},
                   {},
                   0,
                   "",
                   {"picture.png"},
                   0775},
        OutputCase{"ReplacedFileKeepsItsOwnerAndGroup",
                   {"convert", "{in}/sample.gif", "{out}/picture.png"},
                   0664,
                   {},
                   kNobodysFile,
                   0,
                   "",
                   {"picture.png"},
                   0664},
        // Only root may give a file away: the file the user may write is rewritten in place.
        OutputCase{"GroupWritableFileOfAnotherUserIsRewrittenInPlace",
                   {"convert", "{in}/sample.gif", "{out}/picture.png"},
                   0664,
                   kNobody,
                   std::pair<uid_t, gid_t>{0, kNobody},
                   0,
                   "",
                   {"picture.png"},
                   0664},
        // The longest name a file system takes leaves no room for a longer temporary one.
        OutputCase{"LongestName",
                   {"convert", "{in}/sample.gif", "{out}/" + kLongestName},
                   -1,
                   {},
                   {},
                   0,
                   "",
                   {kLongestName},
                   -1},
        OutputCase{"ReadOnlyFileOfTheUser",
                   {"convert", "{in}/sample.gif", "{out}/picture.png"},
                   0444,
                   kNobody,
                   kNobodysFile,
                   1,
                   "gifdib: cannot write {out}/picture.png: Permission denied\n",
                   {"picture.png"},
                   0444},
        OutputCase{"AnotherUsersFile",
                   {"convert", "{in}/sample.gif", "{out}/picture.png"},
                   0644,
                   kNobody,
                   {},
                   1,
                   "gifdib: cannot write {out}/picture.png: Permission denied\n",
                   {"picture.png"},
                   0644},
        OutputCase{"NewFileOfAnotherUser",
                   {"convert", "{in}/sample.gif", "{out}/picture.png"},
                   -1,
                   kNobody,
                   {},
                   0,
                   "",
                   {"picture.png"},
                   0644},
        // Bytes that are not UTF-8 reach the file system as they are, both ways.
        OutputCase{"Latin1Names",
                   {"convert", "{in}/caf\xE9.gif", "{out}/caf\xE9.png"},
                   -1,
                   {},
                   {},
                   0,
                   "",
                   {"caf\xE9.png"},
                   -1},
        OutputCase{"Latin1NameProbed",
                   {"probe", "{in}/caf\xE9.gif"},
                   -1,
                   {},
                   {},
                   0,
                   "{in}/caf\\xE9.gif: yes\n",
                   {},
                   -1},
        // A newline or an escape sequence in a name would forge lines or drive the terminal.
        // C1 controls as UTF-8 and as raw bytes, and DEL, drive terminals too. A backslash is
        // escaped itself, or a name holding "\n" would print as one holding a newline.
        OutputCase{"ControlCharactersInProbedNames",
                   {"probe", "{in}/two\nlines.gif", "{in}/tab\tand\x1B[2J.gif",
                    "{in}/c1\xC2\x9B[2J-raw\x9B[2J-del\x7F.gif", "{in}/back\\nslash.gif"},
                   -1,
                   {},
                   {},
                   0,
                   "{in}/two\\nlines.gif: yes\n{in}/tab\\tand\\x1B[2J.gif: yes\n"
                   "{in}/c1\\xC2\\x9B[2J-raw\\x9B[2J-del\\x7F.gif: yes\n"
                   "{in}/back\\\\nslash.gif: yes\n",
                   {},
                   -1},
        // Bidirectional controls reorder the line on screen, U+2028 and U+2029 break it, and
        // the other format characters hide text: each byte as \xHH, as for C1. Their neighbours
        // U+00AE, U+202F and the unassigned U+E0000 print as they are.
        OutputCase{
            "FormatAndSeparatorCharactersInProbedNames",
            {"probe", "{in}/rlo\u202E-lri\u2066-lines\u2028\u2029.gif",
             "{in}/shy\u00AD-bom\uFEFF-alm\u061C-tag\U000E0001\U000E007F.gif",
             "{in}/kept\u00AE\u202F\U000E0000.gif"},
            -1,
            {},
            {},
            0,
            "{in}/rlo\\xE2\\x80\\xAE-lri\\xE2\\x81\\xA6-lines\\xE2\\x80\\xA8\\xE2\\x80\\xA9.gif: "
            "yes\n"
            "{in}/shy\\xC2\\xAD-bom\\xEF\\xBB\\xBF-alm\\xD8\\x9C-tag\\xF3\\xA0\\x80\\x81"
            "\\xF3\\xA0\\x81\\xBF.gif: yes\n"
            "{in}/kept\u00AE\u202F\U000E0000.gif: yes\n",
            {},
            -1},
        // An overlong '/' is two bytes that are not UTF-8, not a folder separator.
        OutputCase{"OverlongSlashInAName",
                   {"probe",
                    "{in}/a\xC0\xAF"
                    "b.gif"},
                   -1,
                   {},
                   {},
                   0,
                   "{in}/a\\xC0\\xAF"
                   "b.gif: yes\n",
                   {},
                   -1},
        OutputCase{"ControlCharactersInMessages",
                   {"convert", "{in}/sample.gif", "{out}/bad\r\nname.jpg"},
                   -1,
                   {},
                   {},
                   2,
                   "gifdib: {out}/bad\\r\\nname.jpg: the output name must end in .bmp or .png\n",
                   {},
                   -1}),
    giftest::CaseName<OutputCase>);

// Watched until the output's name appears, then killed at once: whatever has the name then must
// be the whole file, and nothing else may be left, so no temporary ever shows in the folder.
TEST_F(GifdibTest, KilledAsTheOutputAppearsLeavesOnlyWholeFiles) {
  const fs::path gif = in_ / "large.gif";
  ASSERT_TRUE(WriteGif(gif, MakePicture(4096, 4096, 256, -1)));
  const fs::path png = out_ / "large.png";
  const pid_t child = Start({"convert", gif.string(), png.string()});
  ASSERT_NE(child, -1);
  int status = 0;
  pid_t ended = 0;
  while (Listing(out_).empty() && (ended = waitpid(child, &status, WNOHANG)) == 0) {
  }
  if (ended == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  const std::set<std::string> left = Listing(out_);
  EXPECT_TRUE(left.empty() || left == std::set<std::string>{"large.png"})
      << *left.begin() << " was left";
  PngContents contents;
  if (left.contains("large.png")) {
    ASSERT_TRUE(ReadPngFile(png, contents));
    EXPECT_EQ(contents.height, 4096u);
  }
}

// A symbolic link keeps its place and its target gets the picture, as with a shell's ">"; a link
// whose target is missing makes that target.
TEST_F(GifdibTest, OutputThroughASymbolicLinkWritesItsTarget) {
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directory(elsewhere);
  std::ofstream(elsewhere / "real.png") << "an older file";
  fs::create_symlink("../elsewhere/real.png", out_ / "picture.png");
  fs::create_symlink(elsewhere / "new.png", out_ / "dangling.png");
  for (const char* name : {"picture.png", "dangling.png"}) {
    const RunResult run = Run({"convert", GIFDIB_SAMPLE, (out_ / name).string()});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(fs::is_symlink(out_ / name)) << name;
  }
  EXPECT_EQ(Listing(out_), (std::set<std::string>{"dangling.png", "picture.png"}));
  EXPECT_EQ(Listing(elsewhere), (std::set<std::string>{"new.png", "real.png"}));
  for (const char* name : {"real.png", "new.png"}) {
    PngContents contents;
    EXPECT_TRUE(ReadPngFile(elsewhere / name, contents)) << name;
    EXPECT_EQ(contents.width, 160u) << name;
  }
}

// A replaced file gets a new inode, so its other hard links keep the older picture.
TEST_F(GifdibTest, ReplacedFileLeavesItsOtherHardLinksAsTheyWere) {
  std::ofstream(out_ / "picture.png") << "an older file";
  fs::create_hard_link(out_ / "picture.png", out_ / "other.png");
  const RunResult run = Run({"convert", GIFDIB_SAMPLE, (out_ / "picture.png").string()});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(FileText(out_ / "other.png"), "an older file");
  PngContents contents;
  EXPECT_TRUE(ReadPngFile(out_ / "picture.png", contents));
  EXPECT_EQ(fs::hard_link_count(out_ / "picture.png"), 1u);
}

// ---- Output files tried directly ----

// The linker's --wrap hands this program's calls of fclose and rename to the functions below,
// so that a test can make a close fail, or a signal come, where it wants. They are visible to the
// sanitizers' runtime, which also calls them.
std::atomic<bool> gFailNextClose{false};
std::atomic<int> gSignalBeforeRename{0};

extern "C" {
int __real_fclose(std::FILE* stream);                 // NOLINT(bugprone-reserved-identifier)
int __real_rename(const char* from, const char* to);  // NOLINT(bugprone-reserved-identifier)

__attribute__((visibility("default"))) int __wrap_fclose(  // NOLINT(bugprone-reserved-identifier)
    std::FILE* stream) {
  const int result = __real_fclose(stream);
  if (!gFailNextClose.exchange(false)) return result;
  errno = EIO;
  return EOF;
}

__attribute__((visibility("default"))) int __wrap_rename(  // NOLINT(bugprone-reserved-identifier)
    const char* from, const char* to) {
  if (const int signal = gSignalBeforeRename.exchange(0); signal != 0) raise(signal);
  return __real_rename(from, to);
}
}

class OutputFileTest : public GifdibTest {
 protected:
  // Starts {out}/picture.png, over an older file when `replaces`, and writes to it.
  OutputFile Started(bool replaces) const {
    if (replaces) std::ofstream(Target()) << "an older file";
    OutputFile file;
    std::string error;
    EXPECT_TRUE(StartOutputFile(Target().string(), file, error)) << error;
    if (file.stream != nullptr) std::fputs("the new file", file.stream);
    return file;
  }
  fs::path Target() const { return out_ / "picture.png"; }
};

// Once the complete file has its name, a close that fails changes nothing on disk, and the
// result says the file is there.
TEST_F(OutputFileTest, CloseFailingAfterTheNameIsGivenStillSucceeds) {
  for (const bool replaces : {false, true}) {
    SCOPED_TRACE(replaces ? "replacing a file" : "a new file");
    OutputFile file = Started(replaces);
    ASSERT_NE(file.stream, nullptr);
    gFailNextClose = true;
    std::string error;
    EXPECT_TRUE(FinishOutputFile(file, error)) << error;
    EXPECT_FALSE(gFailNextClose) << "the stream was not closed";
    EXPECT_EQ(FileText(Target()), "the new file");
    EXPECT_EQ(Listing(out_), std::set<std::string>{"picture.png"});
  }
}

class HeldSignalTest : public OutputFileTest, public testing::WithParamInterface<int> {};

// A cleanup signal that comes between the temporary name and the rename over the older file
// waits for the rename: the folder then holds the new file under its name and nothing else.
TEST_P(HeldSignalTest, SignalBeforeTheRenameLeavesTheNewFileInPlace) {
  auto finishWithSignal = [&] {
    OutputFile file = Started(true);
    gSignalBeforeRename = GetParam();
    std::string error;
    FinishOutputFile(file, error);
    std::_Exit(gSignalBeforeRename == 0 ? 0 : 1);
  };
  EXPECT_EXIT(finishWithSignal(), testing::KilledBySignal(GetParam()), "");
  EXPECT_EQ(FileText(Target()), "the new file");
  EXPECT_EQ(Listing(out_), std::set<std::string>{"picture.png"});
}

INSTANTIATE_TEST_SUITE_P(Signals, HeldSignalTest, testing::Values(SIGINT, SIGTERM, SIGHUP));

class NamedTemporaryTest : public GifdibTest, public testing::WithParamInterface<int> {};

// Where a file system has no files without a name, the stand-in's name goes with the usual
// signals that end a program.
TEST_P(NamedTemporaryTest, IsRemovedWhenTheSignalComes) {
  auto makeThenSignal = [&] {
    OutputFile file;
    if (CreateNamedTemporary(out_.string(), file) == -1) std::_Exit(1);
    if (!fs::exists(file.temporary) || !file.temporary.starts_with(out_.string() + "/.gifdib-")) {
      std::_Exit(2);
    }
    raise(GetParam());
  };
  EXPECT_EXIT(makeThenSignal(), testing::KilledBySignal(GetParam()), "");
  EXPECT_EQ(Listing(out_), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Signals, NamedTemporaryTest, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const testing::TestParamInfo<int>& signal) {
                           return std::string(sigabbrev_np(signal.param));
                         });

}  // namespace
