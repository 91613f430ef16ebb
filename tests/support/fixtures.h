// Helpers shared by the test programs: scratch folders with fixture files, UTF-16 names, a copy
// of a returned bitmap to look at, and readable names for tables of cases.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "qxgif.h"
#include "qxplatform/file_name.h"

namespace giftest {

// A fresh folder, removed with everything in it when the object goes.
struct ScratchFolder {
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  std::filesystem::path Write(std::string_view name, const std::vector<uint8_t>& bytes) const;
  std::filesystem::path path;
  int creator;  // the process that made it
};

// Ends a death test's child at once, as std::_Exit does, having removed `folder` if the child
// made it: a child that ran the test again from its start (the threadsafe style, and every
// death test on Windows) has a folder of its own that no destructor will remove. A forked
// child's folder is the parent's, which removes it.
[[noreturn]] void ExitDeathTestChild(const ScratchFolder& folder, int code);

std::vector<uint8_t> FileBytes(const std::filesystem::path& file);

// How many descriptors the process has open.
size_t OpenDescriptors();

qxplatform::WideString WidePath(const std::filesystem::path& path);

// What a read stored, and the thread's last-error value right after it. The out-parameters
// start as sentinels, so a failed read shows that it left them alone; the last-error value starts
// as a stale code, so a read shows that it set it.
struct ReadOutcome {
  HRESULT result;
  HGLOBAL handle;
  int32_t resolutionX;
  int32_t resolutionY;
  DWORD lastError;
};
inline HGLOBAL const kSentinelHandle = reinterpret_cast<HGLOBAL>(uintptr_t{0x5EE7});
constexpr int32_t kSentinelResolution = -12345;
constexpr DWORD kStaleLastError = 0xBADC0DE;

// Under qemu-user, which the cross builds' tests run in, the test program cannot be started
// again from itself: death tests fork without exec there.
constexpr bool kUnderEmulator = QXGIF_UNDER_EMULATOR;
constexpr const char* kThreadsafeDeathTests = kUnderEmulator ? "fast" : "threadsafe";

// Reads through `read`, the plug-in linked in or an export a host looked up by name, with
// sentinels in the out-parameters.
ReadOutcome ReadThrough(qxReadImageW_fn read, const WCHAR* path);

// The probe's answer and the thread's last-error value right after it, stale before.
struct ProbeOutcome {
  int32_t answer;
  DWORD lastError;
};
ProbeOutcome ProbeThrough(qxCanReadFileW_fn probe, const WCHAR* path);

// True when the read failed and wrote nothing through its out-parameters.
bool FailedUntouched(const ReadOutcome& outcome);

// A copy of a packed bitmap, taken out of its block; the block itself is freed.
struct Dib {
  BITMAPINFOHEADER header;
  size_t blockSize;
  std::vector<uint8_t> block;

  size_t Stride() const;
  size_t PixelOffset() const;
  // Canvas coordinates: y = 0 is the top row of the picture.
  uint8_t Index(int32_t x, int32_t y) const;
  std::vector<uint8_t> Bgra(int32_t x, int32_t y) const;
  RGBQUAD Palette(int entry) const;
  // Every pixel's colour index (8-bit) or BGRA word (32-bit), top row first.
  std::vector<uint32_t> Picture() const;
};

Dib TakeDib(HGLOBAL handle);

// Names parameterised cases after their `name` field.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& testCase) {
  return testCase.param.name;
}

// Prints a case as its name in test listings.
template <typename Case>
requires requires(const Case& c) { c.name; }
void PrintTo(const Case& testCase, std::ostream* out) { *out << testCase.name; }

}  // namespace giftest
