// For tests and fuzzers of builds without Windows: how many global memory blocks are allocated
// and not yet freed, across the process. libqxplatform keeps the count; plug-ins do not export it.
#pragma once

#include <cstddef>

#include "qxplatform/windows_api.h"

namespace qxplatform {

QXPLATFORM_API size_t LiveGlobalBlocks();

}  // namespace qxplatform
