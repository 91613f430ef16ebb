#include "gif_import/read_failure.h"

#include <string.h>

#include <array>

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

// Their names, in the order of Detail.
constexpr std::array<std::string_view, 14> kDetailNames{
    "image", "between", "screen", "screen width", "screen height", "bitmap",     "left",
    "top",   "width",   "height", "bytes",        "MiB",           "open error", "limit error",
};
static_assert(kDetailNames.size() == static_cast<size_t>(Detail::kLimitError) + 1,
              "a name for each Detail");

constexpr size_t kNoDetail = kDetailNames.size();

// The place of `name` in kDetailNames, or kNoDetail.
constexpr size_t FindDetail(std::string_view name) {
  size_t at = 0;
  while (at < kDetailNames.size() && kDetailNames[at] != name) ++at;
  return at;
}

// Every brace in the words closes and names a detail, so a misspelt name fails the build.
constexpr bool EveryDetailKnown() {
  for (const ReadFailureRow& row : kReadFailures) {
    for (size_t open = row.words.find('{'); open != std::string_view::npos;
         open = row.words.find('{', open + 1)) {
      const size_t close = row.words.find('}', open);
      if (close == std::string_view::npos) return false;
      if (FindDetail(row.words.substr(open + 1, close - open - 1)) == kNoDetail) return false;
    }
  }
  return true;
}
static_assert(EveryDetailKnown(), "each name in braces is one of kDetailNames");

std::string Number(int64_t value) { return std::to_string(value); }

// The C library's words for `errorNumber`. Reads may run on several threads, so not strerror,
// whose buffer they would share.
std::string ErrorText(int errorNumber) {
  std::array<char, 256> buffer{};
#ifdef _WIN32
  strerror_s(buffer.data(), buffer.size(), errorNumber);
  return buffer.data();
#else
  return strerror_r(errorNumber, buffer.data(), buffer.size());  // GNU's: the text, anywhere
#endif
}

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
      return ErrorText(outcome.openErrorNumber);
    case Detail::kLimitError:
      return ErrorText(outcome.memoryQuestionError);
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
    message += DetailText(
        outcome, static_cast<Detail>(FindDetail(words.substr(open + 1, close - open - 1))));
    done = close + 1;
  }
  message += words.substr(done);
  return message;
}
