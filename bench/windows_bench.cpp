// The Windows benchmark: qxgif.dll, loaded from beside this program as a host loads it, timed
// against giflib alone, the floor built from the same static giflib with the same flags, into
// buffers allocated for each read and into buffers kept from one read to the next. Google
// Benchmark is not built for Windows, so this host times the reads itself, as the Linux one
// does: every case several times, the cases in a new random order each time, each time as many
// reads as fill the minimum time. It writes the medians of the time per read and of the page
// faults per read, under the names of the Linux benchmark's JSON, for bench/report.
//
// Then, as the Linux benchmark does, what a host sees when it goes on reading, the plug-in
// against the floor: each corpus file of 1 MPix or more read back to back after a warm-up of
// the same reads, and reads per second with 1, 2, 4 and 8 threads reading at once.
//
// usage: qxgif_bench.exe CORPUS_DIR [REPETITIONS [MIN_SECONDS]] [> RUN.json]
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/corpus.h"
#include "bench/giflib_floor.h"
#include "qxgif.h"
#include "qxplatform/plugin_module.h"

namespace {

enum class Reader { kPlugin, kFloor, kReusedFloor };

struct ReaderName {
  Reader reader;
  const char* name;  // as the Linux benchmark names the same reader
};

// The plug-in and the floor first: the steady and thread cases take those two.
constexpr ReaderName kReaders[] = {
    {Reader::kPlugin, "qxReadImageW"},
    {Reader::kFloor, "giflib_floor"},
    {Reader::kReusedFloor, "giflib_reused"},
};

// The cases' kinds, each with the prefix its names take in the Linux benchmark's JSON.
enum class Mode { kFresh, kSteady, kThreads };

constexpr const char* Prefix(Mode mode) {
  return mode == Mode::kSteady ? "steady_" : mode == Mode::kThreads ? "threads_" : "";
}

constexpr int kThreadCounts[] = {1, 2, 4, 8};

// As on Linux, the steady cases are the files of a megapixel or more.
constexpr double kSteadyPixels = 1e6;

// The thread cases read, of each of these squares, the corpus's first file of that size (a
// photo-like one where the corpus lists those first) and every transparent one, the 32-bit form.
constexpr int kThreadSides[] = {1024, 64};

bool ReadOnThreads(const qxbench::CorpusFile& file) {
  const auto sameSize = [&](const qxbench::CorpusFile& other) {
    return other.width == file.width && other.height == file.height;
  };
  if (file.width != file.height ||
      std::ranges::find(kThreadSides, file.width) == std::end(kThreadSides)) {
    return false;
  }
  return file.kind == qxbench::Kind::kTransparent ||
         &*std::ranges::find_if(qxbench::kCorpus, sameSize) == &file;
}

struct Case {
  const qxbench::CorpusFile* file;
  ReaderName reader;
  Mode mode = Mode::kFresh;
  int threads = 1;  // reading at once, each its own reads
  std::string path;
  qxplatform::WideString widePath;
  qxbench::FloorBuffers keptBuffers;  // the reused floor's, kept across its reads
  int bitCount = 0;
  std::vector<double> seconds;  // per read, wall-clock time over all threads, one a repetition
  std::vector<double> faults;   // per read, one for each repetition
};

// Wine's process and thread CPU times advance in 10 ms ticks, too coarse for one read, so the
// reads are timed by the performance counter, in wall-clock time, the thread cases too.
double Seconds() {
  LARGE_INTEGER ticks;
  LARGE_INTEGER frequency;
  QueryPerformanceCounter(&ticks);
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(ticks.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Wine leaves the process counters' PageFaultCount at 0, so under Wine the faults come from
// Linux's own count for the process, in Z:/proc/PID/stat. Wine opens files in its server, where
// "self" is the server, so the process is found by its command line, which Wine puts there as
// the arguments this program was given.
std::string UnixStatFile(int argc, char** argv) {
  WIN32_FIND_DATAA entry;
  HANDLE search = FindFirstFileA("Z:\\proc\\*", &entry);
  if (search == INVALID_HANDLE_VALUE) return {};
  std::string expected;
  for (int i = 1; i < argc; ++i) expected += std::string(argv[i]) + '\0';
  std::string found;
  do {
    const std::string folder = std::string("Z:/proc/") + entry.cFileName;
    std::FILE* file = std::fopen((folder + "/cmdline").c_str(), "rb");
    if (file == nullptr) continue;
    char bytes[4096];
    const std::string commandLine(bytes, std::fread(bytes, 1, sizeof bytes, file));
    std::fclose(file);
    // Wine pads the arguments with zero bytes.
    const size_t programEnd = commandLine.find('\0');
    if (programEnd == std::string::npos) continue;
    const std::string_view program(commandLine.data(), programEnd);
    const std::string_view arguments = std::string_view(commandLine).substr(programEnd + 1);
    if (program.ends_with("qxgif_bench.exe") && arguments.starts_with(expected) &&
        arguments.find_first_not_of('\0', expected.size()) == std::string_view::npos) {
      found = folder + "/stat";
    }
  } while (found.empty() && FindNextFileA(search, &entry));
  FindClose(search);
  return found;
}

double PageFaults(const std::string& unixStatFile) {
  if (std::FILE* stat = std::fopen(unixStatFile.c_str(), "r")) {
    // pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt
    unsigned long minor = 0;
    unsigned long major = 0;
    const int fields =
        std::fscanf(stat, "%*d (%*[^)]) %*c %*d %*d %*d %*d %*d %*u %lu %*u %lu", &minor, &major);
    std::fclose(stat);
    if (fields == 2) return static_cast<double>(minor + major);
  }
  PROCESS_MEMORY_COUNTERS counters{};
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  return counters.PageFaultCount;
}

// One read; the bit count of the bitmap for the plug-in, 8 for the floors, 0 when it failed.
int Read(Case& bench, qxReadImageW_fn readImage) {
  if (bench.reader.reader == Reader::kPlugin) {
    HGLOBAL dib = nullptr;
    int32_t resolutionX = 0;
    int32_t resolutionY = 0;
    if (readImage(bench.widePath.c_str(), &dib, &resolutionX, &resolutionY) != S_OK) return 0;
    const int bitCount = static_cast<BITMAPINFOHEADER*>(GlobalLock(dib))->biBitCount;
    GlobalUnlock(dib);
    GlobalFree(dib);
    return bitCount;
  }
  qxbench::FloorBuffers freshBuffers;
  qxbench::FloorBuffers& buffers =
      bench.reader.reader == Reader::kFloor ? freshBuffers : bench.keptBuffers;
  return qxbench::ReadWithGiflibAlone(bench.path.c_str(), buffers) != 0 ? 8 : 0;
}

struct Reads {
  int count = 0;
  int bitCount = 0;  // of the last read; 0 when a read failed
};

// Reads until `seconds` have passed, at least once, stopping at the first failure.
Reads ReadFor(Case& bench, qxReadImageW_fn readImage, double seconds) {
  const double deadline = Seconds() + seconds;
  Reads reads;
  do {
    reads.bitCount = Read(bench, readImage);
    if (reads.bitCount == 0) break;
    ++reads.count;
  } while (Seconds() < deadline);
  return reads;
}

// The case's reads on its threads for `minSeconds`, all started at once, after the warm-up of
// a steady case; the time and page faults per read go to the case. False when a read failed.
bool TimeCase(Case& bench, qxReadImageW_fn readImage, double minSeconds,
              const std::string& unixStatFile) {
  if (bench.mode == Mode::kSteady && ReadFor(bench, readImage, minSeconds).bitCount == 0) {
    return false;
  }
  std::vector<Reads> reads(static_cast<size_t>(bench.threads));
  // The threads wait for the start by spinning: with std::latch the host now and then never
  // woke under Wine, every thread waiting.
  std::atomic<int> waiting{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (Reads& threadReads : reads) {
    threads.emplace_back([&] {
      waiting.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      threadReads = ReadFor(bench, readImage, minSeconds);
    });
  }
  while (waiting.load() != bench.threads) std::this_thread::yield();
  const double faultsBefore = PageFaults(unixStatFile);
  go.store(true);
  const double start = Seconds();
  for (std::thread& thread : threads) thread.join();
  const double elapsed = Seconds() - start;
  int count = 0;
  for (const Reads& threadReads : reads) {
    if (threadReads.bitCount == 0) return false;
    bench.bitCount = threadReads.bitCount;
    count += threadReads.count;
  }
  bench.seconds.push_back(elapsed / count);
  bench.faults.push_back((PageFaults(unixStatFile) - faultsBefore) / count);
  return true;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void PrintRuns(const std::vector<Case>& cases, int repetitions) {
  std::printf("{\n  \"context\": {\"world\": \"qxgif.dll, %d-bit\", \"repetitions\": %d},\n",
              static_cast<int>(8 * sizeof(void*)), repetitions);
  std::printf("  \"benchmarks\": [\n");
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& bench = cases[i];
    const auto width = static_cast<double>(bench.file->width);
    const auto height = static_cast<double>(bench.file->height);
    const double seconds = Median(bench.seconds);
    // A thread case is named as Google Benchmark names one in wall-clock time.
    const std::string threads =
        bench.mode == Mode::kThreads ? "/real_time/threads:" + std::to_string(bench.threads) : "";
    std::printf(
        "    {\"run_name\": \"%s%s/%s%s\", \"aggregate_name\": \"median\", "
        "\"time_unit\": \"us\", \"cpu_time\": %.3f, \"real_time\": %.3f, \"faults\": %.1f, "
        "\"MPix/s\": %.3f, \"items_per_second\": %.1f, \"bit_count\": %d, "
        "\"canvas_bytes\": %.0f}%s\n",
        Prefix(bench.mode), bench.reader.name, bench.file->name, threads.c_str(), seconds * 1e6,
        seconds * 1e6, Median(bench.faults), width * height / 1e6 / seconds, 1 / seconds,
        bench.bitCount, width * height + height * sizeof(void*), i + 1 < cases.size() ? "," : "");
  }
  std::printf("  ]\n}\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: qxgif_bench CORPUS_DIR [REPETITIONS [MIN_SECONDS]]\n");
    return 2;
  }
  const std::string folder = argv[1];
  const int repetitions = argc > 2 ? std::atoi(argv[2]) : 10;
  const double minSeconds = argc > 3 ? std::atof(argv[3]) : 0.5;

  std::string error;
  const std::string modulePath = qxplatform::ModuleBesideExecutable("qxgif.dll");
  const qxplatform::PluginModule module = qxplatform::LoadPluginModule(modulePath.c_str(), error);
  if (module.handle == nullptr) {
    std::fprintf(stderr, "qxgif.dll: %s\n", error.c_str());
    return 1;
  }
  const auto readImage =
      reinterpret_cast<qxReadImageW_fn>(qxplatform::FindPluginExport(module, "qxReadImageW"));

  std::vector<Case> cases;
  const auto addCase = [&](const qxbench::CorpusFile& file, const ReaderName& reader, Mode mode,
                           int threads) {
    Case& bench = cases.emplace_back();
    bench.file = &file;
    bench.reader = reader;
    bench.mode = mode;
    bench.threads = threads;
    bench.path = folder + "/" + file.name + ".gif";
    qxplatform::WideFileName(bench.path, bench.widePath);
  };
  // The steady and thread cases set the plug-in against the floor with fresh buffers alone.
  const auto pluginAndFloor = std::span(kReaders).first(2);
  for (const qxbench::CorpusFile& file : qxbench::kCorpus) {
    for (const ReaderName& reader : kReaders) addCase(file, reader, Mode::kFresh, 1);
    if (static_cast<double>(file.width) * file.height >= kSteadyPixels) {
      for (const ReaderName& reader : pluginAndFloor) addCase(file, reader, Mode::kSteady, 1);
    }
    if (!ReadOnThreads(file)) continue;
    for (const int threads : kThreadCounts) {
      for (const ReaderName& reader : pluginAndFloor)
        addCase(file, reader, Mode::kThreads, threads);
    }
  }
  std::vector<Case*> order;
  for (Case& bench : cases) order.push_back(&bench);
  const std::string unixStatFile = UnixStatFile(argc, argv);
  std::mt19937 shuffle(std::random_device{}());
  int status = 0;
  for (int repetition = 0; repetition < repetitions && status == 0; ++repetition) {
    std::shuffle(order.begin(), order.end(), shuffle);
    for (Case* bench : order) {
      if (!TimeCase(*bench, readImage, minSeconds, unixStatFile)) {
        std::fprintf(stderr, "%s failed on %s\n", bench->reader.name, bench->path.c_str());
        status = 1;
        break;
      }
    }
  }
  if (status == 0) PrintRuns(cases, repetitions);
  qxplatform::UnloadPluginModule(module);
  return status;
}
