// An allocator interposed on the whole test process (malloc, calloc, realloc, free, forwarding
// to the C library's own). While a thread has counting switched on, it counts that thread's
// allocations, tracks which of them are still live and how many bytes they ask for, and can make
// the Nth one fail.
#pragma once

#include <cstddef>

namespace counting_allocator {

// Starts counting on this thread; allocation number `failAt` (from 1) returns null, 0 for none.
void Start(size_t failAt);

struct Counts {
  size_t allocations;  // attempts, the failed one included
  size_t live;         // made while counting and not freed since
  size_t peakLive;     // the most that were live at one time
  size_t liveBytes;    // the bytes those ask for
  size_t peakBytes;    // the most bytes live at any one time while counting
};
Counts Stop();

// On this thread, an allocation made inside the scope is never made to fail.
struct Spare {
  Spare();
  ~Spare();
  Spare(const Spare&) = delete;
  Spare& operator=(const Spare&) = delete;
};

// The next fclose on this thread closes the stream and then reports failure.
void FailNextClose();

}  // namespace counting_allocator
