// Reads every corpus file five ways, side by side: through the plug-in; giflib alone, which is
// the floor of any reader built on it, into buffers allocated for each read and, for reference,
// into buffers kept from one read to the next; stb_image; FreeImage. Each case counts the page
// faults of its reads; after its timed loop it makes one more read with the process's
// allocations counted, for the peak memory of a read.
//
// A 32-bit read is also read against the floor that writes BGRA, giflib's indices expanded
// through a table of the colours, which writes the same bytes a pixel as the plug-in.
//
// Then what a host sees in steady state, the plug-in against the floor: each file of 1 MPix or
// more read back to back after a warm-up of the same reads (the 4096² ones a fixed number of
// times); the thumbnail set, each file probed then read, and the probe alone against an open
// that reads the signature; and reads per second with 1, 2, 4 and 8 threads reading at once.
// Last, the first read of a small file in a process started for it, as a host started per file
// (a thumbnailer) makes it. The run's context names the machine and how busy it was at the start
// and the end.
//
// usage: qxgif_bench [--brief] [CORPUS_DIR] [benchmark flags]
// --brief reads the 4096² files once back to back and warms up not at all, for a smoke run.
// qxgif_bench --first-read qxReadImageW|giflib_floor FILE makes that one read and prints its
// thread CPU time in nanoseconds.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench/corpus.h"
#include "bench/giflib_floor.h"
#include "bench/machine.h"
#include "bench/peers.h"
#include "bitmap/little_endian.h"
#include "qxgif.h"
#include "support/counting_allocator.h"

namespace {

bool ReadWithPlugin(const std::u16string& path) {
  HGLOBAL dib = nullptr;
  int32_t resolutionX = 0;
  int32_t resolutionY = 0;
  if (qxReadImageW(path.c_str(), &dib, &resolutionX, &resolutionY) != S_OK) return false;
  GlobalFree(dib);
  return true;
}

// Set when a read failed, on any thread, so that the run, a brief one in CI too, ends in failure.
std::atomic<bool> anyReadFailed = false;

void Fail(benchmark::State& state, const char* message) {
  anyReadFailed = true;
  state.SkipWithError(message);
}

struct Case {
  std::string path;
  std::u16string widePath;
  double megapixels = 0;
  size_t canvasBytes = 0;  // the index rows and their table
  int warmUpReads = 0;     // untimed reads before the timed ones
  // The floor it is read against: the 8-bit one, or for a 32-bit read also the one that writes
  // BGRA.
  size_t (*floorRead)(const char* path,
                      qxbench::FloorBuffers& buffers) = qxbench::ReadWithGiflibAlone;
};

size_t PageFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<size_t>(usage.ru_minflt + usage.ru_majflt);
}

// The allocations of one read, counted.
template <typename Read>
counting_allocator::Counts Counted(Read read) {
  counting_allocator::Start(0);
  read();
  return counting_allocator::Stop();
}

// Times `read`, which makes `readsPerIteration` reads and gives whether they all succeeded,
// with the page faults per read.
template <typename Read>
void TimeLoop(benchmark::State& state, int readsPerIteration, const char* failure, Read read) {
  const size_t faultsBefore = PageFaults();
  for (auto _ : state) {
    if (!read()) Fail(state, failure);
  }
  state.counters["faults"] =
      benchmark::Counter(static_cast<double>(PageFaults() - faultsBefore) / readsPerIteration,
                         benchmark::Counter::kAvgIterations);
}

// Times `read` on one file, with its rate and page faults per read, then records the peak
// memory of one more read. `read` gives whether it succeeded.
template <typename Read>
void TimeReads(benchmark::State& state, const Case& file, const char* failure, Read read) {
  for (int warmUp = 0; warmUp < file.warmUpReads; ++warmUp) read();
  TimeLoop(state, 1, failure, read);
  state.counters["MPix/s"] =
      benchmark::Counter(file.megapixels, benchmark::Counter::kIsIterationInvariantRate);
  // The count of allocations is what threads contend for when they share an arena.
  const counting_allocator::Counts counts = Counted(read);
  state.counters["peak_bytes"] = static_cast<double>(counts.peakBytes);
  state.counters["allocations"] = static_cast<double>(counts.allocations);
}

bool ReadWithFreshBuffers(const Case& file) {
  qxbench::FloorBuffers buffers;
  return file.floorRead(file.path.c_str(), buffers) != 0;
}

void BenchPlugin(benchmark::State& state, const Case& file) {
  TimeReads(state, file, "the plug-in's read failed",
            [&] { return ReadWithPlugin(file.widePath); });
  // The block stays live after the read, so what is live then is the bitmap alone.
  HGLOBAL dib = nullptr;
  int32_t resolution = 0;
  HRESULT result = E_FAIL;
  const counting_allocator::Counts counts = Counted(
      [&] { result = qxReadImageW(file.widePath.c_str(), &dib, &resolution, &resolution); });
  if (result == S_OK) {
    state.counters["bit_count"] = LoadDibHeader(GlobalLock(dib)).biBitCount;
    GlobalUnlock(dib);
    GlobalFree(dib);
  }
  size_t floorBuffers = 0;
  const size_t floorPeak = Counted([&] {
                             qxbench::FloorBuffers buffers;
                             floorBuffers =
                                 qxbench::ReadWithGiflibAlone(file.path.c_str(), buffers);
                           }).peakBytes;
  state.counters["peak_bytes"] = static_cast<double>(counts.peakBytes);
  state.counters["bitmap_bytes"] = static_cast<double>(counts.liveBytes);
  state.counters["canvas_bytes"] = static_cast<double>(file.canvasBytes);
  state.counters["giflib_bytes"] = static_cast<double>(floorPeak - floorBuffers);
}

void BenchFloor(benchmark::State& state, const Case& file) {
  TimeReads(state, file, "giflib failed", [&] { return ReadWithFreshBuffers(file); });
}

void BenchSteadyPlugin(benchmark::State& state, const Case& file) {
  TimeReads(state, file, "the plug-in's read failed",
            [&] { return ReadWithPlugin(file.widePath); });
}

// Each thread of the case reads the file as often as it can; the rate counts every thread's.
// Page faults are the process's: the first thread counts them from before the loop's starting
// barrier to after its closing one, so they are every thread's, and the counter's sum over the
// threads divided by all their reads is the faults per read.
template <typename Read>
void TimeThreads(benchmark::State& state, const char* failure, Read read) {
  const bool counts = state.thread_index() == 0;
  const size_t faultsBefore = counts ? PageFaults() : 0;
  for (auto _ : state) {
    if (!read()) Fail(state, failure);
  }
  state.SetItemsProcessed(state.iterations());
  const size_t faults = counts ? PageFaults() - faultsBefore : 0;
  state.counters["faults"] =
      benchmark::Counter(static_cast<double>(faults), benchmark::Counter::kAvgIterations);
}

void BenchThreadsPlugin(benchmark::State& state, const Case& file) {
  TimeThreads(state, "the plug-in's read failed", [&] { return ReadWithPlugin(file.widePath); });
}

void BenchThreadsFloor(benchmark::State& state, const Case& file) {
  TimeThreads(state, "giflib failed", [&] { return ReadWithFreshBuffers(file); });
}

// The thumbnail set, each file named both ways.
struct Thumbnails {
  std::vector<std::string> paths;
  std::vector<std::u16string> widePaths;
};

// Every file of the set in each iteration, so that a smoke run's one iteration reads them all;
// the counter `files` lets the report give the time per file.
template <typename ReadOne>
void TimeThumbnails(benchmark::State& state, const Thumbnails& set, const char* failure,
                    ReadOne readOne) {
  const int files = static_cast<int>(set.paths.size());
  TimeLoop(state, files, failure, [&] {
    bool all = true;
    for (int number = 0; number < files; ++number) all = readOne(number) && all;
    return all;
  });
  state.SetItemsProcessed(state.iterations() * files);
  state.counters["files"] = files;
}

// A host's folder view: is it a GIF, then read it.
void BenchThumbnailsPlugin(benchmark::State& state, const Thumbnails& set) {
  TimeThumbnails(state, set, "the plug-in's probe or read failed", [&](int number) {
    const std::u16string& path = set.widePaths[static_cast<size_t>(number)];
    return qxCanReadFileW(path.c_str()) != 0 && ReadWithPlugin(path);
  });
}

void BenchThumbnailsFloor(benchmark::State& state, const Thumbnails& set) {
  TimeThumbnails(state, set, "giflib failed", [&](int number) {
    qxbench::FloorBuffers buffers;
    return qxbench::ReadWithGiflibAlone(set.paths[static_cast<size_t>(number)].c_str(), buffers) !=
           0;
  });
}

void BenchProbe(benchmark::State& state, const Thumbnails& set) {
  TimeThumbnails(state, set, "the plug-in's probe refused a GIF", [&](int number) {
    return qxCanReadFileW(set.widePaths[static_cast<size_t>(number)].c_str()) != 0;
  });
}

// The least a probe can do: open the file, read its signature's first four bytes, close it.
void BenchOpenSignature(benchmark::State& state, const Thumbnails& set) {
  TimeThumbnails(state, set, "the signature could not be read", [&](int number) {
    const int descriptor =
        open(set.paths[static_cast<size_t>(number)].c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return false;
    char signature[4];
    const bool read4 = read(descriptor, signature, sizeof signature) == sizeof signature;
    close(descriptor);
    return read4;
  });
}

void BenchReusedFloor(benchmark::State& state, const Case& file) {
  qxbench::FloorBuffers buffers;
  TimeReads(state, file, "giflib failed",
            [&] { return qxbench::ReadWithGiflibAlone(file.path.c_str(), buffers) != 0; });
}

void BenchStb(benchmark::State& state, const Case& file) {
  TimeReads(state, file, "stb_image failed",
            [&] { return qxbench::ReadWithStb(file.path.c_str()); });
}

void BenchFreeImage(benchmark::State& state, const Case& file) {
  TimeReads(state, file, "FreeImage failed",
            [&] { return qxbench::ReadWithFreeImage(file.path.c_str()); });
}

// The readers a first read is made with, by the names of their cases.
constexpr std::string_view kFirstReadPlugin = "qxReadImageW";
constexpr std::string_view kFirstReadFloor = "giflib_floor";

int64_t ThreadCpuNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// The --first-read mode: the process's first read of `path` with `reader`, its thread CPU time
// printed; 1 when it failed.
int FirstReadInThisProcess(std::string_view reader, const char* path) {
  const std::string narrow = path;
  const std::u16string wide(narrow.begin(), narrow.end());  // the corpus names are ASCII
  const int64_t start = ThreadCpuNanoseconds();
  qxbench::FloorBuffers buffers;
  const bool read = reader == kFirstReadPlugin ? ReadWithPlugin(wide)
                                               : qxbench::ReadWithGiflibAlone(path, buffers) != 0;
  const int64_t spent = ThreadCpuNanoseconds() - start;
  if (!read) return 1;
  std::printf("%lld\n", static_cast<long long>(spent));
  return 0;
}

// One reader's first read of one file, each in a process of its own.
struct FirstRead {
  std::string reader;
  std::string path;
};

// The time a new process took for its first read, in seconds; negative when it failed.
double TimeFirstRead(const FirstRead& first) {
  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  std::string self = "/proc/self/exe";
  std::string mode = "--first-read";
  std::string reader = first.reader;
  std::string path = first.path;
  char* arguments[] = {self.data(), mode.data(), reader.data(), path.data(), nullptr};
  pid_t child = -1;
  const int spawned = posix_spawn(&child, self.c_str(), &actions, nullptr, arguments, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(output[1]);
  char text[32] = {};
  size_t got = 0;
  for (ssize_t part = 1; part > 0 && got < sizeof text - 1; got += static_cast<size_t>(part)) {
    part = read(output[0], text + got, sizeof text - 1 - got);
    if (part < 0) break;
  }
  close(output[0]);
  int status = -1;
  if (spawned != 0 || waitpid(child, &status, 0) != child || status != 0) return -1;
  return std::strtod(text, nullptr) / 1e9;
}

void BenchFirstRead(benchmark::State& state, const FirstRead& first) {
  for (auto _ : state) {
    const double seconds = TimeFirstRead(first);
    if (seconds < 0) {
      Fail(state, "a first read in a new process failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
}

Case CaseFor(const std::string& folder, const qxbench::CorpusFile& file) {
  Case result;
  result.path = folder + "/" + file.name + ".gif";
  result.widePath.assign(result.path.begin(), result.path.end());  // the corpus names are ASCII
  const auto width = static_cast<size_t>(file.width);
  const auto height = static_cast<size_t>(file.height);
  result.megapixels = static_cast<double>(width * height) / 1e6;
  result.canvasBytes = width * height + height * sizeof(uint8_t*);
  return result;
}

// The case read against the floor that writes BGRA.
Case IntoBgra(Case bench) {
  bench.floorRead = qxbench::ReadWithGiflibIntoBgra;
  return bench;
}

Thumbnails ThumbnailsIn(const std::string& folder) {
  Thumbnails set;
  for (int number = 0; number < qxbench::kThumbnails; ++number) {
    set.paths.push_back(folder + "/" + qxbench::ThumbnailName(number));
    set.widePaths.emplace_back(set.paths.back().begin(), set.paths.back().end());
  }
  return set;
}

// The value of `--benchmark_out=FILE` among the arguments, empty when there is none.
std::string JsonOutput(int argc, char** argv) {
  constexpr std::string_view kFlag = "--benchmark_out=";
  for (int at = 1; at < argc; ++at) {
    const std::string_view argument = argv[at];
    if (argument.starts_with(kFlag)) return std::string(argument.substr(kFlag.size()));
  }
  return {};
}

constexpr int kBackToBackReads = 30;
constexpr int kWarmUpReads = 3;
constexpr double kWarmUpSeconds = 0.5;
constexpr int kMaxThreads = 8;
constexpr int kFirstReadProcesses = 21;

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--first-read") {
    return FirstReadInThisProcess(argv[2], argv[3]);
  }
  const bool brief = argc > 1 && std::string_view(argv[1]) == "--brief";
  if (brief) {  // the program's name takes the flag's place, for the run's context
    argv[1] = argv[0];
    --argc;
    ++argv;
  }
  const std::string jsonOutput = JsonOutput(argc, argv);
  benchmark::Initialize(&argc, argv);
  const std::string folder = argc > 1 ? argv[1] : QXGIF_BENCH_CORPUS_DIR;
  qxbench::RecordMachineAtStart();
  const qxbench::CpuTicks ticksAtStart = qxbench::ReadCpuTicks();
  qxbench::StartFreeImage();
  for (const qxbench::CorpusFile& file : qxbench::kCorpus) {
    const Case bench = CaseFor(folder, file);
    const std::string name = file.name;
    benchmark::RegisterBenchmark(("qxReadImageW/" + name).c_str(), BenchPlugin, bench)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("giflib_floor/" + name).c_str(), BenchFloor, bench)
        ->Unit(benchmark::kMicrosecond);
    if (file.kind == qxbench::Kind::kTransparent) {
      benchmark::RegisterBenchmark(("giflib_bgra/" + name).c_str(), BenchFloor, IntoBgra(bench))
          ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark(("giflib_reused/" + name).c_str(), BenchReusedFloor, bench)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("stb_image/" + name).c_str(), BenchStb, bench)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("FreeImage/" + name).c_str(), BenchFreeImage, bench)
        ->Unit(benchmark::kMicrosecond);
  }
  // The steady state: the warm-up's reads let the allocator settle on what it keeps between
  // reads of this size, as it does in a host that goes on reading such files. The 4096² files
  // are read a fixed number of times after a few reads of their own, since the library's
  // warm-up and a fixed count exclude each other; the rest for the library's usual time.
  for (const qxbench::CorpusFile& file : qxbench::kCorpus) {
    Case bench = CaseFor(folder, file);
    if (bench.megapixels < 1.0) continue;
    const bool counted = file.width == 4096;
    bench.warmUpReads = counted && !brief ? kWarmUpReads : 0;
    const std::string name = file.name;
    std::vector<benchmark::internal::Benchmark*> cases = {
        benchmark::RegisterBenchmark(("steady_qxReadImageW/" + name).c_str(), BenchSteadyPlugin,
                                     bench),
        benchmark::RegisterBenchmark(("steady_giflib_floor/" + name).c_str(), BenchFloor, bench)};
    if (file.kind == qxbench::Kind::kTransparent) {
      cases.push_back(benchmark::RegisterBenchmark(("steady_giflib_bgra/" + name).c_str(),
                                                   BenchFloor, IntoBgra(bench)));
    }
    for (benchmark::internal::Benchmark* steady : cases) {
      steady->Unit(benchmark::kMicrosecond);
      if (counted) {
        steady->Iterations(brief ? 1 : kBackToBackReads);
      } else {
        steady->MinWarmUpTime(brief ? 0.0 : kWarmUpSeconds);
      }
    }
  }
  // Threads on a photo-like megapixel file, a host's common case, on its 32-bit form and on a
  // file small enough that a read's fixed costs weigh.
  for (const qxbench::CorpusFile& file : qxbench::kCorpus) {
    const std::string name = file.name;
    if (name != "photo_1024" && name != "transparent_1024" && name != "photo_64") continue;
    const Case bench = CaseFor(folder, file);
    benchmark::RegisterBenchmark(("threads_qxReadImageW/" + name).c_str(), BenchThreadsPlugin,
                                 bench)
        ->ThreadRange(1, kMaxThreads)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("threads_giflib_floor/" + name).c_str(), BenchThreadsFloor, bench)
        ->ThreadRange(1, kMaxThreads)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    if (file.kind == qxbench::Kind::kTransparent) {
      benchmark::RegisterBenchmark(("threads_giflib_bgra/" + name).c_str(), BenchThreadsFloor,
                                   IntoBgra(bench))
          ->ThreadRange(1, kMaxThreads)
          ->UseRealTime()
          ->Unit(benchmark::kMicrosecond);
    }
  }
  const Thumbnails thumbnails = ThumbnailsIn(folder);
  const std::string set = "/thumbs_" + std::to_string(qxbench::kThumbnails);
  benchmark::RegisterBenchmark(("thumbs_qxReadImageW" + set).c_str(), BenchThumbnailsPlugin,
                               thumbnails)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("thumbs_giflib_floor" + set).c_str(), BenchThumbnailsFloor,
                               thumbnails)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("probe_qxCanReadFileW" + set).c_str(), BenchProbe, thumbnails)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("probe_open_signature" + set).c_str(), BenchOpenSignature,
                               thumbnails)
      ->Unit(benchmark::kMillisecond);
  // The first read in a new process, for the smallest files, whose fixed costs weigh most.
  for (const char* name : {"tiny_16", "photo_64"}) {
    for (const std::string_view reader : {kFirstReadPlugin, kFirstReadFloor}) {
      const FirstRead first{std::string(reader), folder + "/" + name + ".gif"};
      benchmark::RegisterBenchmark(("first_" + first.reader + "/" + name).c_str(), BenchFirstRead,
                                   first)
          ->Iterations(brief ? 2 : kFirstReadProcesses)
          ->UseManualTime()
          ->Unit(benchmark::kMicrosecond);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  qxbench::StopFreeImage();
  bool contextWritten = true;
  if (!jsonOutput.empty()) {
    contextWritten = qxbench::AddToJsonContext(jsonOutput, qxbench::MachineAtEnd(ticksAtStart));
    if (!contextWritten)
      std::fprintf(stderr, "qxgif_bench: cannot complete %s\n", jsonOutput.c_str());
  }
  return anyReadFailed || !contextWritten ? 1 : 0;
}
