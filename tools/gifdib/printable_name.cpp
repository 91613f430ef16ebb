#include "printable_name.h"

#include <array>
#include <cstdio>

#include "qxplatform/file_name.h"

namespace {

struct CodeRange {
  uint32_t first;
  uint32_t last;
};

// What prints as nothing or moves other text: the format characters and the line and paragraph
// separators (general categories Cf, Zl and Zp) and the Default_Ignorable_Code_Point set of
// Unicode 15.0.0, taken once from UnicodeData.txt and DerivedCoreProperties.txt of Debian's
// unicode-data 15.0.0-1, and U+2800 BRAILLE PATTERN BLANK, a symbol that shows as a blank but is
// no space; tests/gifdib_test.cpp checks them against those files wherever they are installed.
// They reorder a line on screen (U+202E and the other bidirectional controls), break it (U+2028,
// U+2029) or hide text (U+200B, U+00AD, the fillers U+115F and U+3164, the variation selectors,
// the tags U+E0001 to U+E007F).
constexpr CodeRange kInvisibleOrReordering[] = {
    {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x115F, 0x1160},   {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x200B, 0x200F},
    {0x2028, 0x202E},   {0x2060, 0x206F},   {0x2800, 0x2800},   {0x3164, 0x3164},
    {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF}};

constexpr bool IsInvisibleOrReordering(uint32_t code) {
  for (const CodeRange& range : kInvisibleOrReordering) {
    if (code >= range.first && code <= range.last) return true;
  }
  return false;
}

// C0, DEL and C1 (general category Cc).
constexpr bool IsControl(uint32_t code) { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }

void AppendEscapedBytes(std::string& printable, std::string_view bytes) {
  for (const char character : bytes) {
    std::array<char, 5> escape{};
    std::snprintf(escape.data(), escape.size(), "\\x%02X", static_cast<unsigned char>(character));
    printable += escape.data();
  }
}

}  // namespace

std::string PrintableName(std::string_view text) {
  std::string printable;
  printable.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const qxplatform::Utf8Sequence sequence = qxplatform::DecodeUtf8(text.substr(at));
    const std::string_view bytes = text.substr(at, sequence.length == 0 ? 1 : sequence.length);
    at += bytes.size();
    if (sequence.length == 0 || IsControl(sequence.code) ||
        IsInvisibleOrReordering(sequence.code)) {
      if (sequence.code == '\n' && sequence.length == 1) {
        printable += "\\n";
      } else if (sequence.code == '\r' && sequence.length == 1) {
        printable += "\\r";
      } else if (sequence.code == '\t' && sequence.length == 1) {
        printable += "\\t";
      } else {
        AppendEscapedBytes(printable, bytes);
      }
    } else if (sequence.code == '\\') {
      printable += "\\\\";
    } else {
      printable += bytes;
    }
  }
  return printable;
}
