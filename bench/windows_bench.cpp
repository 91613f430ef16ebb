// The Windows benchmark: qxgif.dll, loaded from beside this program as a host loads it, timed
// against giflib alone, the floor built from the same static giflib with the same flags, into
// buffers allocated for each read and into buffers kept from one read to the next. Google
// Benchmark is not built for Windows, so this host times the reads itself, as the Linux one
// does: every case several times, the cases in a new random order each time, each time as many
// reads as fill the minimum time. It writes the medians of the time per read and of the page
// faults per read, under the names of the Linux benchmark's JSON, for bench/report.
//
// usage: qxgif_bench.exe CORPUS_DIR [REPETITIONS [MIN_SECONDS]] [> RUN.json]
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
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

constexpr ReaderName kReaders[] = {
    {Reader::kPlugin, "qxReadImageW"},
    {Reader::kFloor, "giflib_floor"},
    {Reader::kReusedFloor, "giflib_reused"},
};

struct Case {
  const qxbench::CorpusFile* file;
  ReaderName reader;
  std::string path;
  qxplatform::WideString widePath;
  qxbench::FloorBuffers keptBuffers;  // the reused floor's, kept across its reads
  int bitCount = 0;
  std::vector<double> seconds;  // per read, one for each repetition
  std::vector<double> faults;   // per read, one for each repetition
};

// Wine's process and thread CPU times advance in 10 ms ticks, too coarse for one read, so the
// reads are timed by the performance counter; the process runs one thread.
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

// Reads until `minSeconds` have passed, at least once; false when a read failed.
bool TimeCase(Case& bench, qxReadImageW_fn readImage, double minSeconds,
              const std::string& unixStatFile) {
  const double faultsBefore = PageFaults(unixStatFile);
  const double start = Seconds();
  double elapsed = 0;
  int reads = 0;
  do {
    const int bitCount = Read(bench, readImage);
    if (bitCount == 0) return false;
    bench.bitCount = bitCount;
    ++reads;
    elapsed = Seconds() - start;
  } while (elapsed < minSeconds);
  bench.seconds.push_back(elapsed / reads);
  bench.faults.push_back((PageFaults(unixStatFile) - faultsBefore) / reads);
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
    std::printf(
        "    {\"run_name\": \"%s/%s\", \"aggregate_name\": \"median\", \"time_unit\": \"us\", "
        "\"cpu_time\": %.3f, \"real_time\": %.3f, \"faults\": %.1f, \"MPix/s\": %.3f, "
        "\"bit_count\": %d, "
        "\"canvas_bytes\": %.0f}%s\n",
        bench.reader.name, bench.file->name, seconds * 1e6, seconds * 1e6, Median(bench.faults),
        width * height / 1e6 / seconds, bench.bitCount, width * height + height * sizeof(void*),
        i + 1 < cases.size() ? "," : "");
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
  for (const qxbench::CorpusFile& file : qxbench::kCorpus) {
    for (const ReaderName& reader : kReaders) {
      Case& bench = cases.emplace_back();
      bench.file = &file;
      bench.reader = reader;
      bench.path = folder + "/" + file.name + ".gif";
      qxplatform::WideFileName(bench.path, bench.widePath);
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
