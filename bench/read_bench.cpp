// Reads every corpus file five ways, side by side: through the plug-in; giflib alone, which is
// the floor of any reader built on it, into buffers allocated for each read and, for reference,
// into buffers kept from one read to the next; stb_image; FreeImage. Each case counts the page
// faults of its reads; after its timed loop it makes one more read with the process's
// allocations counted, for the peak memory of a read.
//
// Then what a host sees in steady state, the plug-in against the floor: each file of 1 MPix or
// more read back to back after a warm-up of the same reads, and reads per second with 1, 2,
// 4 ... threads reading at once.
//
// usage: qxgif_bench [CORPUS_DIR] [benchmark flags]
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "bench/corpus.h"
#include "bench/giflib_floor.h"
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

// Times `read` on one file, with its rate and page faults per read, then records the peak
// memory of one more read. `read` gives whether it succeeded.
template <typename Read>
void TimeReads(benchmark::State& state, const Case& file, const char* failure, Read read) {
  const size_t faultsBefore = PageFaults();
  for (auto _ : state) {
    if (!read()) Fail(state, failure);
  }
  state.counters["faults"] = benchmark::Counter(static_cast<double>(PageFaults() - faultsBefore),
                                                benchmark::Counter::kAvgIterations);
  state.counters["MPix/s"] =
      benchmark::Counter(file.megapixels, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_bytes"] = static_cast<double>(Counted(read).peakBytes);
}

bool ReadWithFreshBuffers(const Case& file) {
  qxbench::FloorBuffers buffers;
  return qxbench::ReadWithGiflibAlone(file.path.c_str(), buffers) != 0;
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
void BenchThreadsPlugin(benchmark::State& state, const Case& file) {
  for (auto _ : state) {
    if (!ReadWithPlugin(file.widePath)) Fail(state, "the plug-in's read failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BenchThreadsFloor(benchmark::State& state, const Case& file) {
  for (auto _ : state) {
    if (!ReadWithFreshBuffers(file)) Fail(state, "giflib failed");
  }
  state.SetItemsProcessed(state.iterations());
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

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const std::string folder = argc > 1 ? argv[1] : QXGIF_BENCH_CORPUS_DIR;
  qxbench::StartFreeImage();
  for (const qxbench::CorpusFile& file : qxbench::kCorpus) {
    const Case bench = CaseFor(folder, file);
    const std::string name = file.name;
    benchmark::RegisterBenchmark(("qxReadImageW/" + name).c_str(), BenchPlugin, bench)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("giflib_floor/" + name).c_str(), BenchFloor, bench)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("giflib_reused/" + name).c_str(), BenchReusedFloor, bench)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("stb_image/" + name).c_str(), BenchStb, bench)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("FreeImage/" + name).c_str(), BenchFreeImage, bench)
        ->Unit(benchmark::kMicrosecond);
  }
  // The steady state: the warm-up's reads let the allocator settle on what it keeps between
  // reads of this size, as it does in a host that goes on reading such files.
  const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (const qxbench::CorpusFile& file : qxbench::kCorpus) {
    const Case bench = CaseFor(folder, file);
    if (bench.megapixels < 1.0) continue;
    const std::string name = file.name;
    benchmark::RegisterBenchmark(("steady_qxReadImageW/" + name).c_str(), BenchSteadyPlugin, bench)
        ->MinWarmUpTime(0.5)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("steady_giflib_floor/" + name).c_str(), BenchFloor, bench)
        ->MinWarmUpTime(0.5)
        ->Unit(benchmark::kMicrosecond);
    // Threads on one photo-like megapixel file, a host's common case.
    if (name != "photo_1024") continue;
    benchmark::RegisterBenchmark(("threads_qxReadImageW/" + name).c_str(), BenchThreadsPlugin,
                                 bench)
        ->ThreadRange(1, threads)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("threads_giflib_floor/" + name).c_str(), BenchThreadsFloor, bench)
        ->ThreadRange(1, threads)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  qxbench::StopFreeImage();
  return anyReadFailed ? 1 : 0;
}
