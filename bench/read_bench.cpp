// Reads every corpus file four ways, side by side: through the plug-in; giflib alone, which is
// the floor of any reader built on it; stb_image; FreeImage. After its timed loop each case
// makes one more read with the process's allocations counted, for the peak memory of a read.
//
// usage: qxgif_bench [CORPUS_DIR] [benchmark flags]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <gif_lib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/corpus.h"
#include "bench/peers.h"
#include "qxgif.h"
#include "support/counting_allocator.h"

namespace {

struct Freer {
  void operator()(void* memory) const { std::free(memory); }
};
using Buffer = std::unique_ptr<uint8_t, Freer>;

struct DecoderCloser {
  void operator()(GifFileType* decoder) const {
    int error = 0;
    DGifCloseFile(decoder, &error);
  }
};

// Skips an extension's sub-blocks.
bool SkipExtension(GifFileType* decoder) {
  int label = 0;
  GifByteType* subBlock = nullptr;
  if (DGifGetExtension(decoder, &label, &subBlock) == GIF_ERROR) return false;
  while (subBlock != nullptr) {
    if (DGifGetExtensionNext(decoder, &subBlock) == GIF_ERROR) return false;
  }
  return true;
}

// The least any reader over giflib's line interface does: the same record loop, the first image
// decoded into one flat buffer, the rows of later images into one scratch row. Gives the bytes
// of those buffers, or 0 when the file does not decode.
size_t ReadWithGiflibAlone(const char* path) {
  const int descriptor = open(path, O_RDONLY | O_CLOEXEC);
  if (descriptor == -1) return 0;
  int error = 0;
  std::unique_ptr<GifFileType, DecoderCloser> decoder(DGifOpenFileHandle(descriptor, &error));
  if (!decoder) return 0;
  Buffer image;
  Buffer scratch;
  size_t buffered = 0;
  for (;;) {
    GifRecordType record = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(decoder.get(), &record) == GIF_ERROR) return 0;
    if (record == TERMINATE_RECORD_TYPE) break;
    if (record == EXTENSION_RECORD_TYPE) {
      if (!SkipExtension(decoder.get())) return 0;
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE || DGifGetImageDesc(decoder.get()) == GIF_ERROR) return 0;
    const GifImageDesc& desc = decoder->Image;
    const auto width = static_cast<size_t>(desc.Width);
    const bool first = !image;
    if (first) {
      buffered += width * static_cast<size_t>(desc.Height);
      image.reset(static_cast<uint8_t*>(std::malloc(width * static_cast<size_t>(desc.Height))));
    } else if (!scratch) {
      buffered += static_cast<size_t>(decoder->SWidth);
      scratch.reset(static_cast<uint8_t*>(std::malloc(static_cast<size_t>(decoder->SWidth))));
    }
    uint8_t* row = first ? image.get() : scratch.get();
    if (row == nullptr) return 0;
    for (int y = 0; y < desc.Height; ++y) {
      if (DGifGetLine(decoder.get(), row, desc.Width) == GIF_ERROR) return 0;
      if (first) row += width;
    }
  }
  return buffered;
}

bool ReadWithPlugin(const std::u16string& path) {
  HGLOBAL dib = nullptr;
  int32_t resolutionX = 0;
  int32_t resolutionY = 0;
  if (qxReadImageW(path.c_str(), &dib, &resolutionX, &resolutionY) != S_OK) return false;
  GlobalFree(dib);
  return true;
}

// Set when a read failed, so that the run, a brief one in CI too, ends in failure.
bool anyReadFailed = false;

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

void SetRate(benchmark::State& state, const Case& file) {
  state.counters["MPix/s"] =
      benchmark::Counter(file.megapixels, benchmark::Counter::kIsIterationInvariantRate);
}

// The allocations of one read, counted.
template <typename Read>
counting_allocator::Counts Counted(Read read) {
  counting_allocator::Start(0);
  read();
  return counting_allocator::Stop();
}

template <typename Read>
void RecordPeak(benchmark::State& state, Read read) {
  state.counters["peak_bytes"] = static_cast<double>(Counted(read).peakBytes);
}

void BenchPlugin(benchmark::State& state, const Case& file) {
  for (auto _ : state) {
    if (!ReadWithPlugin(file.widePath)) Fail(state, "the plug-in's read failed");
  }
  SetRate(state, file);
  // The block stays live after the read, so what is live then is the bitmap alone.
  HGLOBAL dib = nullptr;
  int32_t resolution = 0;
  HRESULT result = E_FAIL;
  const counting_allocator::Counts counts = Counted(
      [&] { result = qxReadImageW(file.widePath.c_str(), &dib, &resolution, &resolution); });
  if (result == S_OK) {
    state.counters["bit_count"] = static_cast<BITMAPINFOHEADER*>(GlobalLock(dib))->biBitCount;
    GlobalUnlock(dib);
    GlobalFree(dib);
  }
  size_t floorBuffers = 0;
  const size_t floorPeak =
      Counted([&] { floorBuffers = ReadWithGiflibAlone(file.path.c_str()); }).peakBytes;
  state.counters["peak_bytes"] = static_cast<double>(counts.peakBytes);
  state.counters["bitmap_bytes"] = static_cast<double>(counts.liveBytes);
  state.counters["canvas_bytes"] = static_cast<double>(file.canvasBytes);
  state.counters["giflib_bytes"] = static_cast<double>(floorPeak - floorBuffers);
}

void BenchFloor(benchmark::State& state, const Case& file) {
  for (auto _ : state) {
    if (ReadWithGiflibAlone(file.path.c_str()) == 0) Fail(state, "giflib failed");
  }
  SetRate(state, file);
  RecordPeak(state, [&] { ReadWithGiflibAlone(file.path.c_str()); });
}

void BenchStb(benchmark::State& state, const Case& file) {
  for (auto _ : state) {
    if (!qxbench::ReadWithStb(file.path.c_str())) Fail(state, "stb_image failed");
  }
  SetRate(state, file);
  RecordPeak(state, [&] { qxbench::ReadWithStb(file.path.c_str()); });
}

void BenchFreeImage(benchmark::State& state, const Case& file) {
  for (auto _ : state) {
    if (!qxbench::ReadWithFreeImage(file.path.c_str())) Fail(state, "FreeImage failed");
  }
  SetRate(state, file);
  RecordPeak(state, [&] { qxbench::ReadWithFreeImage(file.path.c_str()); });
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
    benchmark::RegisterBenchmark(("stb_image/" + name).c_str(), BenchStb, bench)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("FreeImage/" + name).c_str(), BenchFreeImage, bench)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  qxbench::StopFreeImage();
  return anyReadFailed ? 1 : 0;
}
