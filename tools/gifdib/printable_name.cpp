#include "printable_name.h"

#include <array>
#include <cstdio>

#include "qxplatform/file_name.h"

namespace {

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
    if (sequence.length == 0 || IsControl(sequence.code)) {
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
