/*
 * Hands out a file's lines as views into the caller's buffer, so a line holds only until the
 * following call of Next. Next looks for a newline between begin and end and calls Read when there
 * is none. Read closes the descriptor at the file's end, a failure or the bound, and answers 0
 * from then on.
 */
#include "posix/bounded_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace qxplatform {
namespace {

// `name` in `folder`, opened for reading without waiting for a writer or a device; -1 when it
// cannot be had, with the reason recorded unless the file is not there, which sets `missing`.
int OpenRegularFile(int folder, const char* name, FirstFileError& failures, bool& missing) {
  const int descriptor = openat(folder, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (descriptor == -1) {
    missing = errno == ENOENT;
    if (!missing) failures.Record(errno);
    return -1;
  }
  struct stat status {};
  const int refusal = fstat(descriptor, &status) != 0 ? errno : S_ISREG(status.st_mode) ? 0 : ENXIO;
  if (refusal == 0) return descriptor;
  // The refusal is worked out before this, since close may change errno.
  close(descriptor);
  failures.Record(refusal);
  return -1;
}

}  // namespace

void OwnedDescriptor::Replace(int next) {
  if (value != -1) close(value);
  value = next;
}

BoundedLineReader::BoundedLineReader(int folder, const char* name, std::span<char> space,
                                     size_t most, FirstFileError& record)
    : descriptor(OpenRegularFile(folder, name, record, missing)),
      buffer(space),
      bound(most),
      failures(record) {}

bool BoundedLineReader::Next(std::string_view& line) {
  for (;;) {
    const std::string_view held(buffer.data() + begin, end - begin);
    const size_t newline = held.find('\n');
    if (newline != std::string_view::npos) {
      begin += newline + 1;
      if (skipping) {
        skipping = false;
        continue;
      }
      line = held.substr(0, newline);
      return true;
    }
    // With the unfinished line moved to the front, a full buffer holds that line alone, which is
    // then too long.
    std::memmove(buffer.data(), buffer.data() + begin, end - begin);
    end -= begin;
    begin = 0;
    if (end == buffer.size()) {
      // With a buffer of 8 bytes, "abcdefghij\nxy\n" loses "abcdefgh" here and "ij" at its
      // newline, and "xy" is the line given.
      skipping = true;
      skippedLongLine = true;
      end = 0;
    }
    const ssize_t got = Read();
    if (got <= 0) {
      line = std::string_view(buffer.data(), end);
      const bool last = end != 0 && !skipping;
      end = 0;
      return last;
    }
    end += static_cast<size_t>(got);
  }
}

ssize_t BoundedLineReader::Read() {
  if (descriptor.value == -1) return 0;
  for (;;) {
    const ssize_t got = read(descriptor.value, buffer.data() + end, buffer.size() - end);
    if (got == -1 && errno == EINTR) continue;
    if (got == -1) failures.Record(errno);
    // A file of exactly `bound` bytes passes; one byte more is recorded, and the bytes just read
    // are left out.
    if (got > 0 && (total += static_cast<size_t>(got)) > bound) failures.Record(EFBIG);
    if (got <= 0 || total > bound) descriptor.Replace(-1);
    return descriptor.value == -1 ? 0 : got;
  }
}

}  // namespace qxplatform
