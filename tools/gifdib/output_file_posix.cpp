// Output files on Linux: written as a file without a name (O_TMPFILE) in the output's folder
// and linked into place when complete, so a kill at any moment leaves no trace. Where the file
// system has no such files, a short temporary name stands in, removed on the usual signals.
// Where a replaced file's owner and group cannot be given to the new file, the replaced file is
// rewritten in place instead, once the new one is complete.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>

#include "output_file.h"

namespace {

constexpr std::array kCleanupSignals{SIGINT, SIGTERM, SIGHUP};
constexpr char kTemporaryPrefix[] = "/.gifdib-";

// The name the signal handlers remove, when one is set. Written only while they are blocked.
std::array<char, PATH_MAX> gNameToRemove{};
volatile std::sig_atomic_t gRemoveOnSignal = 0;

extern "C" void RemoveTemporaryAndEnd(int signal) {
  if (gRemoveOnSignal != 0) unlink(gNameToRemove.data());
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// Holds off the cleanup signals while a name is made and recorded, so none is left unrecorded.
struct CleanupSignalsBlocked {
  CleanupSignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kCleanupSignals) sigaddset(&set, signal);
    sigprocmask(SIG_BLOCK, &set, &previous);
  }
  ~CleanupSignalsBlocked() { sigprocmask(SIG_SETMASK, &previous, nullptr); }
  CleanupSignalsBlocked(const CleanupSignalsBlocked&) = delete;
  CleanupSignalsBlocked& operator=(const CleanupSignalsBlocked&) = delete;
  sigset_t previous{};
};

// Called with the signals blocked, once the name exists.
void RemoveOnSignal(const std::string& name) {
  static bool installed = false;
  if (!installed) {
    struct sigaction action {};
    action.sa_handler = RemoveTemporaryAndEnd;
    sigemptyset(&action.sa_mask);
    for (const int signal : kCleanupSignals) sigaction(signal, &action, nullptr);
    installed = true;
  }
  // Names longer than the buffer were refused by the kernel before they got here.
  std::strncpy(gNameToRemove.data(), name.c_str(), gNameToRemove.size() - 1);
  gRemoveOnSignal = 1;
}

void ForgetTemporary(OutputFile& file) {
  gRemoveOnSignal = 0;
  file.temporary.clear();
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string RandomTemporaryName(const std::string& folder) {
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::random_device random;
  std::string name = folder + kTemporaryPrefix;
  for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
  return name;
}

// Gives the file without a name behind `descriptor` the name `name`, which must be free. Without
// /proc, AT_EMPTY_PATH still works for a process that may read any file.
bool LinkUnnamed(int descriptor, const std::string& name) {
  std::array<char, 32> self{};
  std::snprintf(self.data(), self.size(), "/proc/self/fd/%d", descriptor);
  if (linkat(AT_FDCWD, self.data(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno == EEXIST) return false;
  return linkat(descriptor, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0;
}

// Links the unnamed file in as `path`. A name cannot be linked over, so a file already there is
// replaced through a temporary name and a rename, which replaces it in one step. Called with the
// cleanup signals blocked, so the temporary name is gone again before any of them is handled.
bool PlaceUnnamed(OutputFile& file) {
  const int descriptor = fileno(file.stream);
  if (LinkUnnamed(descriptor, file.path)) return true;
  if (errno != EEXIST) return false;
  const std::string folder = FolderOf(file.path);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = RandomTemporaryName(folder);
    if (LinkUnnamed(descriptor, name)) {
      file.temporary = name;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// Writes the whole of `source` over the file at `path`, from its start, and syncs it.
bool RewriteInPlace(int source, const std::string& path) {
  const int target = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
  if (target == -1) return false;
  std::array<char, 1 << 16> buffer{};
  bool done = true;
  for (off_t at = 0; done;) {
    const ssize_t got = pread(source, buffer.data(), buffer.size(), at);
    if (got <= 0) {
      done = got == 0;
      break;
    }
    for (ssize_t written = 0; done && written < got;) {
      const ssize_t put =
          write(target, buffer.data() + written, static_cast<size_t>(got - written));
      done = put > 0;
      written += put;
    }
    at += got;
  }
  done = done && fsync(target) == 0;
  const int error = errno;
  close(target);
  errno = error;
  return done;
}

// The file that writing to `path` reaches: `path` itself, or the end of the chain of symbolic
// links it names, a relative target taken from its link's folder, as the kernel follows them.
// Empty, with errno ELOOP, for a chain longer than the kernel follows.
std::string FollowLinks(std::string path) {
  constexpr int kMostLinksFollowed = 40;
  for (int followed = 0; followed < kMostLinksFollowed; ++followed) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
    std::array<char, PATH_MAX> target{};
    const ssize_t length = readlink(path.c_str(), target.data(), target.size() - 1);
    if (length <= 0) return path;
    const std::string_view link(target.data(), static_cast<size_t>(length));
    if (link.starts_with('/')) {
      path = link;
    } else {
      path = FolderOf(path).append("/").append(link);
    }
  }
  errno = ELOOP;
  return {};
}

// Closes the stream and removes the temporary name, if one is left. By the time a finished file
// gets here it is complete and synced under its name: a close that fails changes nothing there.
void DiscardOutputFile(OutputFile& file) {
  std::fclose(file.stream);
  file.stream = nullptr;
  if (!file.temporary.empty()) unlink(file.temporary.c_str());
  ForgetTemporary(file);
}

mode_t CurrentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

}  // namespace

int CreateNamedTemporary(const std::string& folder, OutputFile& file) {
  const CleanupSignalsBlocked blocked;
  std::string name = folder + kTemporaryPrefix + "XXXXXX";
  const int descriptor = mkostemp(name.data(), O_CLOEXEC);
  if (descriptor == -1) return -1;
  file.temporary = name;
  RemoveOnSignal(name);
  return descriptor;
}

bool StartOutputFile(const std::string& path, OutputFile& file, std::string& error) {
  file = OutputFile{};
  file.path = FollowLinks(path);
  if (file.path.empty()) {
    error = std::strerror(errno);
    return false;
  }
  // As a shell's ">": a file that is there is replaced only if the user may write to it.
  mode_t mode = 0666 & ~CurrentUmask();
  struct stat target {};
  const bool replaces = stat(file.path.c_str(), &target) == 0;
  if (replaces) {
    if (S_ISDIR(target.st_mode)) {
      error = std::strerror(EISDIR);
      return false;
    }
    if (faccessat(AT_FDCWD, file.path.c_str(), W_OK, AT_EACCESS) != 0) {
      error = std::strerror(errno);
      return false;
    }
    mode = target.st_mode & 0777;
  } else if (errno != ENOENT) {
    error = std::strerror(errno);
    return false;
  }

  const std::string folder = FolderOf(file.path);
  // Readable too: a file rewritten in place is copied from it.
  int descriptor = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  // Older kernels see O_DIRECTORY alone (EISDIR); some file systems have no unnamed files.
  if (descriptor == -1 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    descriptor = CreateNamedTemporary(folder, file);
  }
  // The replaced file's owner and group, where the user may give them: only root may give a
  // file away, and a group only its members. Changing them clears set-ID bits, so the mode
  // comes after.
  bool owned = descriptor != -1;
  if (owned && replaces && fchown(descriptor, target.st_uid, target.st_gid) != 0) {
    file.rewriteInPlace = errno == EPERM;
    owned = file.rewriteInPlace;
  }
  if (owned && fchmod(descriptor, mode) == 0) file.stream = fdopen(descriptor, "wb");
  if (file.stream == nullptr) {
    error = std::strerror(errno);
    if (descriptor != -1) close(descriptor);
    if (!file.temporary.empty()) unlink(file.temporary.c_str());
    ForgetTemporary(file);
    return false;
  }
  return true;
}

bool FinishOutputFile(OutputFile& file, std::string& error) {
  // Written through before it gets the name, so the name never shows a partial file.
  bool done = std::fflush(file.stream) == 0 && fsync(fileno(file.stream)) == 0;
  if (done && file.rewriteInPlace) {
    done = RewriteInPlace(fileno(file.stream), file.path);
  } else if (done) {
    // A temporary name linked here is renamed before a cleanup signal can be handled.
    const CleanupSignalsBlocked blocked;
    if (file.temporary.empty()) done = PlaceUnnamed(file);
    if (done && !file.temporary.empty()) {
      done = rename(file.temporary.c_str(), file.path.c_str()) == 0;
      if (done) ForgetTemporary(file);
    }
  }
  if (!done) error = std::strerror(errno);
  DiscardOutputFile(file);
  return done;
}

void AbandonOutputFile(OutputFile& file) { DiscardOutputFile(file); }
