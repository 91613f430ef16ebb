// Both directions of the file name encoding, and the UTF-8 decoder they and gifdib's printed
// names share.
#include "qxplatform/file_name.h"

#include <errno.h>

#include <array>

namespace qxplatform {

Utf8Sequence DecodeUtf8(std::string_view bytes) {
  if (bytes.empty()) return {0, 0};
  const auto lead = static_cast<uint8_t>(bytes[0]);
  size_t length;
  uint32_t code;
  uint32_t least;
  if (lead < 0x80) return {lead, 1};
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07, least = 0x10000;
  } else {
    return {0, 0};
  }
  if (length > bytes.size()) return {0, 0};
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<uint8_t>(bytes[i]);
    if ((next & 0xC0) != 0x80) return {0, 0};
    code = (code << 6) | (next & 0x3F);
  }
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {0, 0};
  return {code, length};
}

#ifndef _WIN32
namespace {

constexpr bool IsHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool IsLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
constexpr bool IsEscapedByte(uint32_t unit) { return unit >= 0xDC80 && unit <= 0xDCFF; }

// The UTF-16 units that stand for the bytes at the start of `bytes`, and how many bytes that is:
// a valid sequence's code point, or the first byte alone, escaped.
struct WideUnits {
  std::array<WCHAR, 2> units;
  size_t count;
  size_t bytes;
};

WideUnits NextWideUnits(std::string_view bytes) {
  const Utf8Sequence sequence = DecodeUtf8(bytes);
  if (sequence.length == 0) {
    return {{static_cast<WCHAR>(0xDC00 + static_cast<uint8_t>(bytes[0])), 0}, 1, 1};
  }
  if (sequence.code < 0x10000) return {{static_cast<WCHAR>(sequence.code), 0}, 1, sequence.length};
  const uint32_t above = sequence.code - 0x10000;
  return {
      {static_cast<WCHAR>(0xD800 + (above >> 10)), static_cast<WCHAR>(0xDC00 + (above & 0x3FF))},
      2,
      sequence.length};
}

}  // namespace

bool WideFileName(std::string_view name, WideString& wide) {
  wide.clear();
  for (size_t at = 0; at < name.size();) {
    const WideUnits next = NextWideUnits(name.substr(at));
    wide.append(next.units.data(), next.count);
    at += next.bytes;
  }
  return true;
}

int NarrowFileName(const WCHAR* name, std::span<char> out) {
  if (name == nullptr) return EINVAL;
  size_t used = 0;
  bool carriesBytes = false;
  auto put = [&](uint32_t byte) {
    if (used + 1 >= out.size()) return false;  // keep room for the terminating NUL
    out[used++] = static_cast<char>(byte);
    return true;
  };
  for (const WCHAR* unit = name; *unit != 0; ++unit) {
    uint32_t code = static_cast<uint16_t>(*unit);
    if (IsHighSurrogate(code)) {
      const uint32_t low = static_cast<uint16_t>(unit[1]);
      if (!IsLowSurrogate(low)) return EINVAL;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      ++unit;
    } else if (IsEscapedByte(code)) {
      if (!put(code - 0xDC00)) return ENAMETOOLONG;
      carriesBytes = true;
      continue;
    } else if (IsLowSurrogate(code)) {
      return EINVAL;
    }
    bool fits;
    if (code < 0x80) {
      fits = put(code);
    } else if (code < 0x800) {
      fits = put(0xC0 | (code >> 6)) && put(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      fits =
          put(0xE0 | (code >> 12)) && put(0x80 | ((code >> 6) & 0x3F)) && put(0x80 | (code & 0x3F));
    } else {
      fits = put(0xF0 | (code >> 18)) && put(0x80 | ((code >> 12) & 0x3F)) &&
             put(0x80 | ((code >> 6) & 0x3F)) && put(0x80 | (code & 0x3F));
    }
    if (!fits) return ENAMETOOLONG;
  }
  out[used] = '\0';
  // Escaped bytes that together make valid UTF-8 would give the file a second name: only the
  // form WideFileName gives the bytes is taken. A name of code points alone has only that form.
  if (!carriesBytes) return 0;
  const std::string_view bytes(out.data(), used);
  const WCHAR* expected = name;
  for (size_t at = 0; at < bytes.size();) {
    const WideUnits next = NextWideUnits(bytes.substr(at));
    for (size_t i = 0; i < next.count; ++i, ++expected) {
      if (*expected != next.units[i]) return EINVAL;
    }
    at += next.bytes;
  }
  return 0;
}
#endif

}  // namespace qxplatform
