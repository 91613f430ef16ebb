// The fuzz input as a file the plug-in can open by name: an in-memory file, named through
// /proc/self/fd, rewritten for every input.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qxplatform/windows_api.h"

namespace qxfuzz {

// Makes the file hold exactly `data` and returns its UTF-16 name, valid until the next call.
const WCHAR* MemoryFileWith(const uint8_t* data, size_t size);

// Stops the process with `what` on stderr when `holds` is false, so the fuzzer keeps the input.
void Require(bool holds, const char* what);

// The lowest descriptor number not in use: the one an open that leaked would have taken.
int LowestFreeDescriptor();

}  // namespace qxfuzz
