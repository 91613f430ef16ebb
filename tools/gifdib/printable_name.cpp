#include "printable_name.h"

#include <array>
#include <cstdio>

std::string PrintableName(std::string_view text) {
  std::string printable;
  printable.reserve(text.size());
  for (const char character : text) {
    const auto byte = static_cast<unsigned char>(character);
    if (byte >= 0x20 && byte != 0x7F) {
      printable += character;
    } else if (character == '\n') {
      printable += "\\n";
    } else if (character == '\r') {
      printable += "\\r";
    } else if (character == '\t') {
      printable += "\\t";
    } else {
      std::array<char, 5> escape{};
      std::snprintf(escape.data(), escape.size(), "\\x%02X", byte);
      printable += escape.data();
    }
  }
  return printable;
}
