#include "import_report.h"

#include <array>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <string_view>

namespace {

// The slots a message template may hold, in the order SlotValue answers them.
constexpr std::array<std::string_view, 5> kSlots{"image", "after", "1", "2", "3"};

constexpr bool SlotsAreKnown(std::string_view text) {
  for (size_t open = text.find('{'); open != std::string_view::npos; open = text.find('{', open)) {
    const size_t close = text.find('}', open);
    if (close == std::string_view::npos) return false;
    const std::string_view slot = text.substr(open + 1, close - open - 1);
    bool known = false;
    for (std::string_view name : kSlots) known = known || name == slot;
    if (!known) return false;
    open = close;
  }
  return true;
}

constexpr bool EverySlotIsKnown() {
  for (const FailureText& entry : kFailureTexts) {
    if (!SlotsAreKnown(entry.text)) return false;
  }
  return true;
}
static_assert(EverySlotIsKnown(),
              "every slot in a failure message is one that FailureMessage fills");

std::string SlotValue(std::string_view slot, const ImportOutcome& outcome) {
  if (slot == kSlots[0]) return std::to_string(outcome.image);
  if (slot == kSlots[1]) {
    return outcome.image == 0 ? "before any image" : "after image " + std::to_string(outcome.image);
  }
  for (size_t figure = 0; figure < outcome.figures.size(); ++figure) {
    if (slot == kSlots[2 + figure]) return std::to_string(outcome.figures[figure]);
  }
  return {};
}

}  // namespace

std::string FailureMessage(const ImportOutcome& outcome) {
  const std::string_view text = FailureTemplate(outcome.failure);
  std::string message;
  size_t at = 0;
  for (size_t open = text.find('{'); open != std::string_view::npos; open = text.find('{', at)) {
    const size_t close = text.find('}', open);
    message.append(text.substr(at, open - at));
    message += SlotValue(text.substr(open + 1, close - open - 1), outcome);
    at = close + 1;
  }
  message.append(text.substr(at));
  return message;
}

void PrintDescription(const GifDescription& description) {
  std::printf("images: %" PRId32 "\n", description.imageCount);
  const CanvasRect& first = description.firstImage;
  if (description.imageCount == 0) {
    std::printf("first image: none\n");
  } else {
    std::printf("first image: left %" PRId32 ", top %" PRId32 ", width %" PRId32 ", height %" PRId32
                "\n",
                first.left, first.top, first.width, first.height);
  }
  std::printf("interlaced: %s\n", description.firstImageInterlaced ? "yes" : "no");
  std::printf("GIF colour table: %s, %" PRId32 " entries\n",
              description.colourTable == ColourTableSource::kFirstImagesLocal ? "local" : "global",
              description.colourTableEntries);
  std::printf("background index: %" PRId32 "\n", description.background);
  if (description.transparentIndex == -1) {
    std::printf("transparent index: none\n");
  } else {
    std::printf("transparent index: %" PRId32 "\n", description.transparentIndex);
  }
}
