// File names between their two forms: UTF-8 as hosts and gifdib hold them, UTF-16 as the
// exports take them. A Linux name is any bytes but '/' and NUL: each byte that is not part of
// valid UTF-8 travels in UTF-16 as a lone low surrogate U+DC80 to U+DCFF ("surrogateescape"),
// so every name has exactly one UTF-16 form and every such form names exactly one file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "qxplatform/windows_api.h"

namespace qxplatform {

using WideString = std::basic_string<WCHAR>;

// The UTF-16 form of a UTF-8 file name. On Windows false when `name` is not valid UTF-8. Linux
// names are any bytes: each byte that is not part of valid UTF-8 becomes a lone surrogate U+DC80
// to U+DCFF, which the platform layer's opens turn back into the byte, so there it is always true.
// The answer stays for callers built for both systems; code for Linux alone need not look at it.
bool WideFileName(std::string_view name, WideString& wide);

// The code point of the UTF-8 sequence at the start of `bytes`, and its length; length 0 when
// the first byte starts no valid sequence: a continuation byte, a sequence cut short, one longer
// than it needs to be (C0 AF is not '/'), a surrogate, or a code point past U+10FFFF.
struct Utf8Sequence {
  uint32_t code;
  size_t length;
};
Utf8Sequence DecodeUtf8(std::string_view bytes);

#ifndef _WIN32
// Writes the bytes that the NUL-terminated UTF-16 `name` stands for into `out`, NUL-terminated.
// 0 when done; EINVAL for a null name, an unpaired surrogate that carries no byte, or
// carried bytes that together would be valid UTF-8 (that name's UTF-16 form is the decoded one);
// ENAMETOOLONG when the bytes do not fit `out`.
int NarrowFileName(const WCHAR* name, std::span<char> out);
#endif

}  // namespace qxplatform
