// Reads through the plug-in linked into the test program.
#pragma once

#include <cstdint>
#include <vector>

#include "qxgif.h"
#include "support/fixtures.h"

namespace giftest {

inline ReadOutcome ReadWithSentinels(const WCHAR* path) { return ReadThrough(&qxReadImageW, path); }
inline ProbeOutcome ProbeFile(const WCHAR* path) { return ProbeThrough(&qxCanReadFileW, path); }

// Reads `bytes` through the plug-in and expects success.
Dib ReadGif(const std::vector<uint8_t>& bytes);

}  // namespace giftest
