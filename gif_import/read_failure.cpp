#include "gif_import/read_failure.h"

#include <cstring>

#include "bitmap/packed_dib.h"

namespace {

// The numbers a reason's words name in braces.
enum class Detail : uint8_t {
  kImage,
  kBetween,
  kScreen,
  kScreenWidth,
  kScreenHeight,
  kBitmap,
  kLeft,
  kTop,
  kWidth,
  kHeight,
  kBytes,
  kMiB,
  kOpenError,
  kLimitError,
};

struct DetailName {
  std::string_view name;
  Detail detail;
};

constexpr std::array kDetailNames{
    DetailName{"image", Detail::kImage},
    DetailName{"between", Detail::kBetween},
    DetailName{"screen", Detail::kScreen},
    DetailName{"screen width", Detail::kScreenWidth},
    DetailName{"screen height", Detail::kScreenHeight},
    DetailName{"bitmap", Detail::kBitmap},
    DetailName{"left", Detail::kLeft},
    DetailName{"top", Detail::kTop},
    DetailName{"width", Detail::kWidth},
    DetailName{"height", Detail::kHeight},
    DetailName{"bytes", Detail::kBytes},
    DetailName{"MiB", Detail::kMiB},
    DetailName{"open error", Detail::kOpenError},
    DetailName{"limit error", Detail::kLimitError},
};

constexpr const DetailName* FindDetail(std::string_view name) {
  for (const DetailName& entry : kDetailNames) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// Every brace in the words closes and names a detail, so a misspelt name fails the build.
constexpr bool EveryDetailKnown() {
  for (const ReadFailureRow& row : kReadFailures) {
    for (size_t open = row.words.find('{'); open != std::string_view::npos;
         open = row.words.find('{', open + 1)) {
      const size_t close = row.words.find('}', open);
      if (close == std::string_view::npos) return false;
      if (FindDetail(row.words.substr(open + 1, close - open - 1)) == nullptr) return false;
    }
  }
  return true;
}
static_assert(EveryDetailKnown(), "each name in braces is one of kDetailNames");

std::string Number(int64_t value) { return std::to_string(value); }

// "W x H" of the logical screen.
std::string ScreenSize(const GifDescription& seen) {
  return Number(seen.screenWidth) + " x " + Number(seen.screenHeight);
}

std::string DetailText(const ImportOutcome& outcome, Detail detail) {
  const GifDescription& seen = outcome.description;
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  switch (detail) {
    case Detail::kImage:
      return "image " + Number(outcome.image);
    case Detail::kBetween:  // where between the images a failure between records came
      return outcome.image == 0 ? "before any image" : "after image " + Number(outcome.image);
    case Detail::kScreen:
      return ScreenSize(seen);
    case Detail::kScreenWidth:
      return Number(seen.screenWidth);
    case Detail::kScreenHeight:
      return Number(seen.screenHeight);
    case Detail::kBitmap:  // the bitmap the read was to make
      return ScreenSize(seen) + " at " + Number(PackedBitCount(seen.transparentIndex)) +
             " bits per pixel";
    case Detail::kLeft:
      return Number(outcome.imageRect.left);
    case Detail::kTop:
      return Number(outcome.imageRect.top);
    case Detail::kWidth:
      return Number(outcome.imageRect.width);
    case Detail::kHeight:
      return Number(outcome.imageRect.height);
    case Detail::kBytes:
      return Number(static_cast<int64_t>(outcome.bytesWanted));
    case Detail::kMiB:  // rounded up: a need just above a MiB is not said to fit in it
      return Number(static_cast<int64_t>((outcome.bytesWanted + kMiB - 1) / kMiB));
    case Detail::kOpenError:
      return std::strerror(outcome.openErrorNumber);
    case Detail::kLimitError:
      return std::strerror(outcome.memoryQuestionError);
  }
  return {};  // not reached: every detail has its case
}

}  // namespace

std::string FailureMessage(const ImportOutcome& outcome) {
  const auto reason = static_cast<size_t>(outcome.failure);
  if (reason >= kReadFailures.size()) return "an unknown reason";
  const std::string_view words = kReadFailures[reason].words;
  std::string message;
  size_t done = 0;
  for (size_t open = words.find('{'); open != std::string_view::npos;
       open = words.find('{', done)) {
    const size_t close = words.find('}', open);
    message += words.substr(done, open - done);
    message += DetailText(outcome, FindDetail(words.substr(open + 1, close - open - 1))->detail);
    done = close + 1;
  }
  message += words.substr(done);
  return message;
}
