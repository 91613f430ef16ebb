// Turning the packed bitmap a read hands over into BMP and PNG files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "qxplatform/windows_api.h"

// Where the parts of a locked packed bitmap are, checked against the block's size.
struct PackedDib {
  const uint8_t* block;  // the header's first byte
  size_t blockSize;
  BITMAPINFOHEADER header;
  uint32_t colorEntries;  // RGBQUADs between the header and the pixels
  size_t pixelOffset;     // of the bottom row, from `block`
  size_t stride;          // bytes from one row to the next
};

// False, with `problem` saying why, unless the block holds an uncompressed, bottom-up bitmap of
// 8 or 32 bits per pixel whose colour table and rows lie inside it.
bool ParsePackedDib(const uint8_t* block, size_t blockSize, PackedDib& dib, std::string& problem);

enum class ImageFormat { kUnknown, kBmp, kPng };

// Chosen by the name's ending, ".bmp" or ".png" in any case.
ImageFormat FormatForName(std::string_view path);

// Writes `dib` to `path` in `format` as an output file (output_file.h): `path` shows the whole
// file or what it held before, never part of one. False, with `error` saying why, and nothing
// left behind when anything fails.
bool WriteImageFile(const std::string& path, ImageFormat format, const PackedDib& dib,
                    std::string& error);
