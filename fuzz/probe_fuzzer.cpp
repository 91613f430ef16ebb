// Probes the input through the plug-in's probe export: 1 exactly for files that begin with
// "GIF8", and nothing left behind.
#include <fcntl.h>

#include <cstdint>
#include <cstring>

#include "fuzz/memory_file.h"
#include "qxgif.h"
#include "qxplatform/global_memory_count.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const WCHAR* name = qxfuzz::MemoryFileWith(data, size);
  const size_t blocksBefore = qxplatform::LiveGlobalBlocks();
  const int freeDescriptor = qxfuzz::LowestFreeDescriptor();
  const int32_t expected = size >= 4 && std::memcmp(data, "GIF8", 4) == 0 ? 1 : 0;
  SetLastError(0xBAD);  // stale, from some earlier call
  qxfuzz::Require(qxCanReadFileW(name) == expected, "the probe answers by the signature");
  qxfuzz::Require(GetLastError() == (expected == 1 ? ERROR_SUCCESS : ERROR_BAD_FORMAT),
                  "the probe's code says why it answered");
  qxfuzz::Require(qxplatform::LiveGlobalBlocks() == blocksBefore, "the probe allocates no block");
  qxfuzz::Require(fcntl(freeDescriptor, F_GETFD) == -1, "no descriptor is left open");
  return 0;
}
