// Helpers of the tests that run gifdib: pictures made with giflib's encoder, PNG files read back
// with libpng, and a fixture that runs gifdib as a subprocess, as a user runs it, with its own
// input and output folders.
#pragma once

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/fixtures.h"

namespace giftest {

constexpr uid_t kNobody = 65534;  // and its group, nogroup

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
Picture MakePicture(int width, int height, int colorCount, int transparentIndex);

bool WriteGif(const std::filesystem::path& path, const Picture& picture);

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

bool ReadPng(std::FILE* file, PngContents& contents);
bool ReadPngFile(const std::filesystem::path& path, PngContents& contents);

// ---- Running gifdib ----

struct RunResult {
  bool exited = false;  // false: killed by a signal, or never started
  int exitCode = -1;
  std::string out;
  std::string err;
};

std::string FileText(const std::filesystem::path& path);
std::set<std::string> Listing(const std::filesystem::path& folder);

// Where gifdib's standard output goes: the file that Finish reads back, a device that takes
// nothing, or nowhere (the descriptor closed).
enum class StandardOutput { kFile, kFullDevice, kClosed };

class GifdibTest : public testing::Test {
 protected:
  void SetUp() override;

  // Another user may be unable to reach the build folder (a clone in root's home, say), so that
  // user runs a copy of gifdib, its plug-in and the platform library from the scratch folder,
  // which finds the library through LD_LIBRARY_PATH.
  std::filesystem::path CopiedGifdib() const;
  // Whether another user can reach the scratch folder (the test is root then): a TMPDIR of mode
  // 0700, as pam_tmpdir makes one, closes it to them.
  bool OtherUsersReachTheScratchFolder() const;

  // Starts gifdib with `arguments`, as the user `user` when one is given (the test is root then).
  pid_t Start(const std::vector<std::string>& arguments, std::optional<uid_t> user = {},
              StandardOutput output = StandardOutput::kFile) const;
  RunResult Finish(pid_t child) const;
  // Whether the child has ended, leaving it for Finish to reap; true also when there is no such
  // child to wait for, so that a loop watching it cannot go on for ever.
  static bool HasEnded(pid_t child);
  RunResult Run(const std::vector<std::string>& arguments, std::optional<uid_t> user = {},
                StandardOutput output = StandardOutput::kFile) const {
    return Finish(Start(arguments, user, output));
  }

  std::filesystem::path OutPath() const { return root_ / "io" / "stdout"; }
  std::filesystem::path ErrPath() const { return root_ / "io" / "stderr"; }

  ScratchFolder scratch_;
  const std::filesystem::path& root_ = scratch_.path;
  std::filesystem::path in_;   // inputs
  std::filesystem::path out_;  // outputs, and only those
};

}  // namespace giftest
