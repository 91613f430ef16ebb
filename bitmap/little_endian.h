// A packed bitmap is a byte layout: its header fields and its 32-bit pixels are little-endian
// whatever the host's byte order. On a little-endian host these are plain loads and stores; a
// big-endian one swaps the bytes.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "qxplatform/windows_api.h"

// `value` as little-endian bytes hold it, or those bytes' value: the same swap both ways.
template <std::integral T>
constexpr T LittleEndian(T value) {
  if constexpr (std::endian::native == std::endian::little || sizeof(T) == 1) {
    return value;
  } else {
    using Unsigned = std::make_unsigned_t<T>;
    Unsigned bytes = static_cast<Unsigned>(value);
    Unsigned swapped = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
      swapped = static_cast<Unsigned>(swapped << 8 | (bytes & 0xFF));
      bytes = static_cast<Unsigned>(bytes >> 8);
    }
    return static_cast<T>(swapped);
  }
}

// Each field of `header` put into, or taken from, its little-endian byte order.
constexpr BITMAPINFOHEADER LittleEndian(BITMAPINFOHEADER header) {
  return {
      .biSize = LittleEndian(header.biSize),
      .biWidth = LittleEndian(header.biWidth),
      .biHeight = LittleEndian(header.biHeight),
      .biPlanes = LittleEndian(header.biPlanes),
      .biBitCount = LittleEndian(header.biBitCount),
      .biCompression = LittleEndian(header.biCompression),
      .biSizeImage = LittleEndian(header.biSizeImage),
      .biXPelsPerMeter = LittleEndian(header.biXPelsPerMeter),
      .biYPelsPerMeter = LittleEndian(header.biYPelsPerMeter),
      .biClrUsed = LittleEndian(header.biClrUsed),
      .biClrImportant = LittleEndian(header.biClrImportant),
  };
}

// The header at the start of a packed bitmap's bytes, its fields in the host's byte order.
inline BITMAPINFOHEADER LoadDibHeader(const void* block) {
  BITMAPINFOHEADER header;
  std::memcpy(&header, block, sizeof header);
  return LittleEndian(header);
}

inline void StoreDibHeader(const BITMAPINFOHEADER& header, void* block) {
  const BITMAPINFOHEADER stored = LittleEndian(header);
  std::memcpy(block, &stored, sizeof stored);
}
