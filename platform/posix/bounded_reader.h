// Reading the small files of /proc, /sys and the cgroup file systems so that none can make the
// caller wait: each is opened without blocking and refused unless it is a regular file (the
// kernel's are), and read only up to a bound far beyond what the kernel writes, a line at a time
// through a buffer of the caller's. Nothing here allocates.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string_view>

namespace qxplatform {

// The first error met while reading a set of files; 0 while there is none.
struct FirstFileError {
  void Record(int error) {
    if (value == 0) value = error;
  }
  int value = 0;
};

// A descriptor closed when the guard ends or is given another.
struct OwnedDescriptor {
  explicit OwnedDescriptor(int opened) : value(opened) {}
  ~OwnedDescriptor() { Replace(-1); }
  OwnedDescriptor(const OwnedDescriptor&) = delete;
  OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
  void Replace(int next);
  int value;
};

// The lines of the file `name` in `folder` (a folder's descriptor, or AT_FDCWD), read through
// `space`. A line longer than the buffer is skipped whole, and `skippedLongLine` says so: the
// caller judges whether what it looks for may have been on it. A file that is not there has no
// lines and sets `missing`; one that cannot be opened or is not a regular file, one longer than
// `most` bytes, and a failed read are recorded in `record` and end the lines.
struct BoundedLineReader {
  BoundedLineReader(int folder, const char* name, std::span<char> space, size_t most,
                    FirstFileError& record);

  // The next line, without its newline, into `line`; false after the last. A last line without
  // its newline still counts.
  bool Next(std::string_view& line);

  // More of the file after `end`; 0 at its end, at its bound or on a failure.
  ssize_t Read();

  // Before the descriptor, which the opening that sets it initialises.
  bool missing = false;
  OwnedDescriptor descriptor;
  std::span<char> buffer;
  size_t bound;
  FirstFileError& failures;
  size_t total = 0;
  size_t begin = 0;
  size_t end = 0;
  bool skipping = false;
  bool skippedLongLine = false;
};

}  // namespace qxplatform
