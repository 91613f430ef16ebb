// The signature probe: a file is a GIF for the probe when its first four bytes are "GIF8".
#include <fcntl.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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
  const ProbeOutcome probe = ProbeFile(path.c_str());
  EXPECT_EQ(probe.answer, GetParam().expected);
  // A file that opens and is not a GIF has a code of its own; a yes clears a stale code.
  EXPECT_EQ(probe.lastError, GetParam().expected == 1 ? ERROR_SUCCESS : ERROR_BAD_FORMAT);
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

// Windows' C runtime is called through its import, which the linker cannot wrap, and Wine fails
// no read under another handle's lock: the probe's own read loop, the same there, is tested here.
#ifndef _WIN32
// The linker's --wrap hands this program's calls of read to the function below, so that a test
// can make a read fail for real, or give its bytes in parts. Visible to the sanitizers' runtime,
// which also calls it.
std::atomic<bool> gFailNextRead{false};
// While set, each read gives one byte at most, as a file system may give a file's bytes.
std::atomic<bool> gReadInParts{false};
// Reads still to be interrupted before any goes ahead, as on a file system that answers EINTR.
std::atomic<int> gInterruptedReadsLeft{0};

extern "C" {
// NOLINTNEXTLINE(bugprone-reserved-identifier)
ssize_t __real_read(int descriptor, void* buffer, size_t count);

// NOLINTNEXTLINE(bugprone-reserved-identifier)
__attribute__((visibility("default"))) ssize_t __wrap_read(int descriptor, void* buffer,
                                                           size_t count) {
  if (gFailNextRead.exchange(false)) {
    // The descriptor is swapped for one that cannot be read: EISDIR.
    const int unreadable = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(dup2(unreadable, descriptor), descriptor);
    close(unreadable);
  }
  if (gInterruptedReadsLeft > 0) {
    --gInterruptedReadsLeft;
    errno = EINTR;
    return -1;
  }
  if (gReadInParts && count > 1) count = 1;
  return __real_read(descriptor, buffer, count);
}
}

// A read that fails is told apart from a file that is not a GIF, even for a GIF.
TEST(Probe, FailedReadIsAReadFault) {
  ScratchFolder folder;
  const qxplatform::WideString path = WidePath(folder.Write("image.gif", Bytes("GIF89a")));
  gFailNextRead = true;
  const ProbeOutcome probe = ProbeFile(path.c_str());
  EXPECT_FALSE(gFailNextRead) << "the probe did not read through read";
  EXPECT_EQ(probe.answer, 0);
  EXPECT_EQ(probe.lastError, ERROR_READ_FAULT);
}

// A read that gives fewer bytes than asked, or is interrupted, is read on from where it stopped.
TEST(Probe, ReadsTheSignatureGivenInParts) {
  ScratchFolder folder;
  const qxplatform::WideString path = WidePath(folder.Write("image.gif", Bytes("GIF89a")));
  gInterruptedReadsLeft = 1;
  gReadInParts = true;
  const ProbeOutcome probe = ProbeFile(path.c_str());
  gReadInParts = false;
  EXPECT_EQ(probe.answer, 1);
  EXPECT_EQ(probe.lastError, ERROR_SUCCESS);
}

// A read interrupted every time is given up, a read fault, instead of holding the caller.
TEST(Probe, ReadInterruptedEveryTimeIsAReadFault) {
  ScratchFolder folder;
  const qxplatform::WideString path = WidePath(folder.Write("image.gif", Bytes("GIF89a")));
  constexpr int kInterruptions = 1'000'000;
  gInterruptedReadsLeft = kInterruptions;
  const ProbeOutcome probe = ProbeFile(path.c_str());
  const int left = gInterruptedReadsLeft.exchange(0);
  EXPECT_GT(left, 0) << "the probe read on through every interruption";
  EXPECT_LT(left, kInterruptions) << "the probe did not read through read";
  EXPECT_EQ(probe.answer, 0);
  EXPECT_EQ(probe.lastError, ERROR_READ_FAULT);
}
#endif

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

// Probes on many threads at once each answer for their own file and leave their own code: any
// state kept between calls (a read buffer of static storage) would hand one thread another's
// bytes, and a data race to ThreadSanitizer.
TEST(Probe, ThreadsProbingAtOnceEachAnswerForTheirOwnFile) {
  ScratchFolder folder;
  const qxplatform::WideString gif = WidePath(folder.Write("yes.gif", Bytes("GIF89a")));
  const qxplatform::WideString other = WidePath(folder.Write("no.gif", Bytes("PNG89a")));
  constexpr int kThreads = 16;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        const bool isGif = (t + round) % 2 == 0;
        const ProbeOutcome probe = ProbeFile((isGif ? gif : other).c_str());
        const ProbeOutcome expected{isGif ? 1 : 0,
                                    static_cast<DWORD>(isGif ? ERROR_SUCCESS : ERROR_BAD_FORMAT)};
        if (probe.answer != expected.answer || probe.lastError != expected.lastError) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

TEST(Exports, SaveAndWriteAlwaysRefuse) {
  EXPECT_EQ(qxCanSave(), 0);
  EXPECT_EQ(qxWriteImageW(), E_FAIL);
}

#ifndef _WIN32
// A FIFO named like a GIF: the probe and the read must answer at once, as for a file that cannot
// be opened, whether or not anyone writes to it. Each call runs in a child that an alarm ends
// after a second, so a call that waits fails the test instead of hanging it.
struct FifoCase {
  const char* name;
  const char* writerSends;  // null: no writer at all
};

class Fifo : public ::testing::TestWithParam<FifoCase> {};

[[noreturn]] void ProbeAndReadWithin(const WCHAR* path, unsigned seconds) {
  alarm(seconds);
  const bool probeRefused = qxCanReadFileW(path) == 0;
  const bool readRefused = FailedUntouched(ReadWithSentinels(path));
  std::_Exit((probeRefused ? 0 : 1) | (readRefused ? 0 : 2));
}

TEST_P(Fifo, IsRefusedAtOnce) {
  ScratchFolder folder;
  const std::filesystem::path fifo = folder.path / "x.gif";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Writer {
    ~Writer() {
      if (descriptor != -1) close(descriptor);
    }
    int descriptor = -1;
  } writer;
  if (GetParam().writerSends != nullptr) {
    // Read and write: holds the FIFO open as a writer without needing a reader first.
    writer.descriptor = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_NE(writer.descriptor, -1);
    const std::string_view sent = GetParam().writerSends;
    ASSERT_EQ(write(writer.descriptor, sent.data(), sent.size()),
              static_cast<ssize_t>(sent.size()));
  }
  const qxplatform::WideString path = WidePath(fifo);
  EXPECT_EXIT(ProbeAndReadWithin(path.c_str(), 1), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, Fifo,
                         ::testing::Values(FifoCase{"NoWriter", nullptr},
                                           FifoCase{"StalledWriter", "GIF89a\x01\0\x01\0"}),
                         CaseName<FifoCase>);
#else
// Devices and pipes under the names a host may be given: the probe and the read must answer at
// once, as for a file that cannot be opened. com1.gif names the device COM1 in any folder. The
// calls run on a thread of their own; one still waiting after a second fails the test and ends
// the program, which cannot take the thread back.
DWORD WINAPI ProbeAndRead(LPVOID name) {
  const auto* path = static_cast<const WCHAR*>(name);
  const bool probeRefused = qxCanReadFileW(path) == 0;
  const bool readRefused = FailedUntouched(ReadWithSentinels(path));
  return (probeRefused ? 0 : 1) | (readRefused ? 0 : 2);
}

TEST(NotADiskFile, IsRefusedAtOnce) {
  ScratchFolder folder;
  // A pipe with a server that sends nothing: a client's open connects, and a read would wait.
  const qxplatform::WideString pipe =
      L"\\\\.\\pipe\\qxgif-test-" + std::to_wstring(GetCurrentProcessId());
  HANDLE server =
      CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 0, 0, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  const qxplatform::WideString com1 = WidePath(folder.path / "com1.gif");
  const std::pair<const char*, qxplatform::WideString> names[] = {
      {"NUL", L"NUL"}, {"com1.gif", com1}, {"a pipe", pipe}};
  for (const auto& [label, name] : names) {
    SCOPED_TRACE(label);
    HANDLE thread =
        CreateThread(nullptr, 0, ProbeAndRead, const_cast<WCHAR*>(name.c_str()), 0, nullptr);
    ASSERT_NE(thread, nullptr);
    if (WaitForSingleObject(thread, 1000) != WAIT_OBJECT_0) {
      ADD_FAILURE() << label << ": still waiting after a second";
      std::fflush(stdout);
      TerminateProcess(GetCurrentProcess(), 1);
    }
    DWORD faults = 0;
    GetExitCodeThread(thread, &faults);
    CloseHandle(thread);
    EXPECT_EQ(faults, 0u) << "1: the probe answered, 2: the read succeeded";
  }
  CloseHandle(server);
}
#endif

}  // namespace
}  // namespace giftest
