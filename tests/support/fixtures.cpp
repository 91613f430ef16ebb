/*
 * Gives tests scratch folders that remove themselves, calls to the reader and the probe that start
 * from known stale values, and a copy of the bitmap a read hands back. A test writes its bytes
 * into a folder, turns the path into UTF-16, reads through a function pointer and passes the
 * handle to TakeDib, which frees it. After that only the copy is looked at, and its accessors turn
 * top-down picture coordinates into the block's bottom-up rows.
 */
#include "support/fixtures.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "bitmap/little_endian.h"
#include "qxplatform/global_block.h"

namespace giftest {
namespace {

int ThisProcess() {
#ifdef _WIN32
  return _getpid();
#else
  return getpid();
#endif
}

}  // namespace

ScratchFolder::ScratchFolder() : creator(ThisProcess()) {
  // Test programs run side by side, so the name is random and the folder must be new.
  std::random_device random;
  // create_directory returns false when the folder already exists, so a clash draws new numbers;
  // an error such as a missing temporary folder throws instead of looping.
  do {
    path = std::filesystem::temp_directory_path() /
           ("qxgif-test-" + std::to_string(random()) + std::to_string(random()));
  } while (!std::filesystem::create_directory(path));
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  // With an error_code a failed removal is not thrown; an exception leaving a destructor would end
  // the test program.
  std::filesystem::remove_all(path, ignored);
}

void ExitDeathTestChild(const ScratchFolder& folder, int code) {
  if (folder.creator == ThisProcess()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder.path, ignored);
  }
  // _Exit runs no destructors, so the removal has to come first.
  std::_Exit(code);
}

std::filesystem::path ScratchFolder::Write(std::string_view name,
                                           const std::vector<uint8_t>& bytes) const {
  // The name is UTF-8 on every system: a char8_t view says so (u8path is deprecated in C++20).
  std::filesystem::path file =
      path / std::u8string_view(reinterpret_cast<const char8_t*>(name.data()), name.size());
  // Binary mode keeps Windows from writing each 0x0A byte as 0x0D 0x0A.
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return file;
}

std::vector<uint8_t> FileBytes(const std::filesystem::path& file) {
  // A file that cannot be opened gives an empty vector, just as an empty file does.
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

size_t OpenDescriptors() {
  // The iterator's own descriptor is open while it counts and is counted too, so compare two
  // results of this function.
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator{}));
}

qxplatform::WideString WidePath(const std::filesystem::path& path) {
  // The UTF-8 form, whatever the system's own narrow encoding.
  const std::u8string name = path.u8string();
  qxplatform::WideString wide;
  EXPECT_TRUE(qxplatform::WideFileName(
      std::string_view(reinterpret_cast<const char*>(name.data()), name.size()), wide))
      << path;
  return wide;
}

ReadOutcome ReadThrough(qxReadImageW_fn read, const WCHAR* path) {
  ReadOutcome outcome{E_FAIL, kSentinelHandle, kSentinelResolution, kSentinelResolution,
                      kStaleLastError};
  SetLastError(kStaleLastError);
  outcome.result = read(path, &outcome.handle, &outcome.resolutionX, &outcome.resolutionY);
  outcome.lastError = GetLastError();
  return outcome;
}

ProbeOutcome ProbeThrough(qxCanReadFileW_fn probe, const WCHAR* path) {
  SetLastError(kStaleLastError);
  const int32_t answer = probe(path);
  return {answer, GetLastError()};
}

bool FailedUntouched(const ReadOutcome& outcome) {
  return outcome.result == E_FAIL && outcome.handle == kSentinelHandle &&
         outcome.resolutionX == kSentinelResolution && outcome.resolutionY == kSentinelResolution;
}

size_t Dib::Stride() const {
  // Rows are padded to whole 32-bit words: 5 pixels of 8 bits are 40 bits, (40 + 31) / 32 = 2
  // words, 8 bytes.
  return 4 * ((size_t{header.biBitCount} * static_cast<size_t>(header.biWidth) + 31) / 32);
}

size_t Dib::PixelOffset() const { return header.biSize + 4 * size_t{header.biClrUsed}; }

uint8_t Dib::Index(int32_t x, int32_t y) const {
  // Rows are stored bottom row first: with a height of 3, y = 0 is stored row 2.
  const size_t row = static_cast<size_t>(header.biHeight - 1 - y);
  return block.at(PixelOffset() + row * Stride() + static_cast<size_t>(x));
}

std::vector<uint8_t> Dib::Bgra(int32_t x, int32_t y) const {
  const size_t row = static_cast<size_t>(header.biHeight - 1 - y);
  const size_t at = PixelOffset() + row * Stride() + 4 * static_cast<size_t>(x);
  return {block.at(at), block.at(at + 1), block.at(at + 2), block.at(at + 3)};
}

RGBQUAD Dib::Palette(int entry) const {
  RGBQUAD quad;
  // Not bounds-checked, unlike the pixel accessors: the entry must be below biClrUsed.
  std::memcpy(&quad, block.data() + header.biSize + 4 * static_cast<size_t>(entry), sizeof quad);
  return quad;
}

std::vector<uint32_t> Dib::Picture() const {
  std::vector<uint32_t> picture;
  for (int32_t y = 0; y < header.biHeight; ++y) {
    for (int32_t x = 0; x < header.biWidth; ++x) {
      if (header.biBitCount == 8) {
        picture.push_back(Index(x, y));
      } else {
        const std::vector<uint8_t> p = Bgra(x, y);
        // The first byte goes lowest whatever the host's byte order: 01 02 03 FF gives 0xFF030201.
        picture.push_back(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                          uint32_t{p[3]} << 24);
      }
    }
  }
  return picture;
}

Dib TakeDib(HGLOBAL handle) {
  // Declared before the lock, so it is destroyed after it and the block is freed last.
  qxplatform::OwnedGlobalBlock owned(handle);
  Dib dib{};
  dib.blockSize = GlobalSize(handle);
  const qxplatform::GlobalBlockLock lock(handle);
  const auto* start = lock.As<const uint8_t>();
  dib.block.assign(start, start + dib.blockSize);
  dib.header = LoadDibHeader(start);
  return dib;
}

}  // namespace giftest
