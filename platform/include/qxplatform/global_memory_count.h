// For tests and fuzzers of builds without Windows: how many global memory blocks are allocated
// and not yet freed, across the process. Only the tests' build of libqxplatform has it; the
// shipped library and the plug-ins do not export it.
#pragma once

#include <cstddef>

#include "qxplatform/windows_api.h"

extern "C" QXPLATFORM_API size_t qxplatform_LiveGlobalBlocks(void);
