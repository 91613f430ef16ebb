// Output files on Linux. The output's folder is opened once, at the start, and every name after
// is taken in it, so a folder swapped for a link meanwhile changes nothing. The output's own name
// is opened by the kernel as a shell's ">" opens it, so the kernel's rules for links, FIFOs and
// other users' files in sticky folders apply to gifdib as they do to the shell. Then:
// - no file, or a regular file in the folder itself: the picture is written as a file without a
//   name (O_TMPFILE) in the folder and linked into place when complete, so a kill at any moment
//   leaves no trace; where the file system has no such files, a short temporary name stands in,
//   removed on the usual signals;
// - the target of a link, a file with an access ACL, a file whose owner and group, extended
//   attributes, inode flags or project the new file cannot be given, a file bound over the name, or
//   a file in a folder where no file can be made or renamed over: rewritten in place through the
//   descriptor the kernel opened, from a copy in an unnamed file on a disk, once the picture is
//   complete and the space for it is reserved;
// - a character device, or a FIFO with a reader: written to as the picture is encoded.
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <linux/limits.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string_view>

#include "output_file.h"

namespace {

constexpr std::array kCleanupSignals{SIGINT, SIGTERM, SIGHUP};
constexpr char kTemporaryPrefix[] = ".gifdib-";

// The name the signal handlers remove, and the folder it is in, when one is set. Written only
// while they are blocked.
std::array<char, NAME_MAX + 1> gNameToRemove{};
volatile std::sig_atomic_t gFolderToRemoveIn = -1;

extern "C" void RemoveTemporaryAndEnd(int signal) {
  if (gFolderToRemoveIn != -1) unlinkat(gFolderToRemoveIn, gNameToRemove.data(), 0);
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

// Called with the signals blocked, once the name exists in `folder`. The handler is put in place
// wherever it is not yet, so that a process forked after an earlier call (whose handlers its
// child may have reset) still removes the name.
void RemoveOnSignal(int folder, const std::string& name) {
  struct sigaction action {};
  action.sa_handler = RemoveTemporaryAndEnd;
  sigemptyset(&action.sa_mask);
  for (const int signal : kCleanupSignals) {
    // One that whoever started gifdib ignores (nohup, a background job) stays ignored.
    struct sigaction previous {};
    if (sigaction(signal, nullptr, &previous) != 0) continue;
    if (previous.sa_handler == SIG_IGN || previous.sa_handler == RemoveTemporaryAndEnd) continue;
    sigaction(signal, &action, nullptr);
  }
  // The temporary names are short.
  std::strncpy(gNameToRemove.data(), name.c_str(), gNameToRemove.size() - 1);
  gFolderToRemoveIn = folder;
}

void ForgetTemporary(OutputFile& file) {
  gFolderToRemoveIn = -1;
  file.temporary.clear();
}

void RemoveTemporary(OutputFile& file) {
  if (!file.temporary.empty()) unlinkat(file.folder, file.temporary.c_str(), 0);
  ForgetTemporary(file);
}

std::string RandomTemporaryName() {
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::random_device random;
  std::string name = kTemporaryPrefix;
  for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
  return name;
}

// Gives the file without a name behind `descriptor` the name `name` in `folder`, which must be
// free. Without /proc, AT_EMPTY_PATH still works for a process that may read any file.
bool LinkUnnamed(int descriptor, int folder, const std::string& name) {
  std::array<char, 32> self{};
  std::snprintf(self.data(), self.size(), "/proc/self/fd/%d", descriptor);
  if (linkat(AT_FDCWD, self.data(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno == EEXIST) return false;
  return linkat(descriptor, "", folder, name.c_str(), AT_EMPTY_PATH) == 0;
}

// Links the unnamed file in as the output's name. A name cannot be linked over, so a file that
// is replaced gets the new one through a temporary name and a rename, which replaces it in one
// step. Called with the cleanup signals blocked, so the temporary name is gone again before any
// of them is handled.
bool PlaceUnnamed(OutputFile& file) {
  const int descriptor = fileno(file.stream);
  if (!file.replaces) return LinkUnnamed(descriptor, file.folder, file.name);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = RandomTemporaryName();
    if (LinkUnnamed(descriptor, file.folder, name)) {
      file.temporary = name;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// Gives the complete file its name. A file that took a free name meanwhile is not replaced: the
// kernel's checks at the start never saw it. File systems that cannot rename without replacing
// have no unnamed files either, so only the named temporary gets there.
bool PlaceFinished(OutputFile& file) {
  const CleanupSignalsBlocked blocked;
  if (file.temporary.empty() && !PlaceUnnamed(file)) return false;
  if (file.temporary.empty()) return true;
  const char* from = file.temporary.c_str();
  const char* to = file.name.c_str();
  bool placed =
      !file.replaces && renameat2(file.folder, from, file.folder, to, RENAME_NOREPLACE) == 0;
  if (!placed && (file.replaces || errno == EINVAL)) {
    placed = renameat(file.folder, from, file.folder, to) == 0;
  }
  if (placed) ForgetTemporary(file);
  return placed;
}

// Writes the whole of `source` over `target` from its start, cuts `target` to that length where
// it is longer and syncs it. The space for `source` is reserved first, beyond the old end without
// moving it, so that a full disk refuses before the old contents are touched. Only that much:
// blocks past it are freed by the cut, and the holes of a sparse old file past it are never filled.
// `touched` says whether any of the old contents was written over.
bool RewriteInPlace(int source, int target, bool& touched) {
  touched = false;
  struct stat from {};
  if (fstat(source, &from) != 0) return false;
  // File systems that cannot reserve space are written without.
  if (from.st_size > 0 && fallocate(target, FALLOC_FL_KEEP_SIZE, 0, from.st_size) != 0 &&
      errno != EOPNOTSUPP) {
    return false;
  }
  touched = true;
  off_t at = 0;
  // In the kernel where it can; between file systems, or where one of them cannot, through a
  // buffer.
  while (at < from.st_size) {
    loff_t in = at;
    loff_t out = at;
    const ssize_t copied =
        copy_file_range(source, &in, target, &out, static_cast<size_t>(from.st_size - at), 0);
    if (copied > 0) {
      at += copied;
    } else if (copied == 0 || errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
               errno == EOPNOTSUPP) {
      break;
    } else {
      return false;
    }
  }
  std::array<char, 1 << 16> buffer{};
  while (at < from.st_size) {
    const ssize_t got = pread(source, buffer.data(), buffer.size(), at);
    if (got <= 0) {
      if (got == 0) errno = EIO;
      return false;
    }
    for (ssize_t written = 0; written < got;) {
      const ssize_t put =
          pwrite(target, buffer.data() + written, static_cast<size_t>(got - written), at + written);
      if (put <= 0) return false;
      written += put;
    }
    at += got;
  }
  // Cut only a file longer than the picture, as the shell's ">" cuts only to empty: some file
  // systems (FAT through FUSE) refuse a truncate that would keep or grow the size.
  struct stat written {};
  if (fstat(target, &written) != 0) return false;
  return (written.st_size <= from.st_size || ftruncate(target, from.st_size) == 0) &&
         fsync(target) == 0;
}

// What holds the files of the file system `folder` is on, best first for a copy that should not
// stay in memory: a disk; another file system, whose storage cannot be told from here (an
// overlay's upper layer or a FUSE server's files may be on a tmpfs); memory (tmpfs, ramfs, where
// such a file would take as much as a memfd), or a folder that cannot be asked.
enum class Storage { kDisk, kUntold, kMemory };

Storage StorageOf(int folder) {
  struct statfs system {};
  if (folder == -1 || fstatfs(folder, &system) != 0) return Storage::kMemory;
  // The magic numbers are 32 bits, in a field signed on some architectures.
  switch (static_cast<uint32_t>(system.f_type)) {
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
      return Storage::kMemory;
    case OVERLAYFS_SUPER_MAGIC:
    case FUSE_SUPER_MAGIC:
    case ECRYPTFS_SUPER_MAGIC:
      return Storage::kUntold;
    default:
      return Storage::kDisk;
  }
}

// The folder of the file open as `descriptor`, as /proc shows it; -1 without /proc. Another
// folder by then only moves where the copy is held.
int FolderOf(int descriptor) {
  std::array<char, 32> self{};
  std::snprintf(self.data(), self.size(), "/proc/self/fd/%d", descriptor);
  std::array<char, PATH_MAX> path{};
  const ssize_t length = readlink(self.data(), path.data(), path.size() - 1);
  const std::string_view file(path.data(), length > 0 ? static_cast<size_t>(length) : 0);
  const size_t slash = file.rfind('/');
  if (slash == std::string_view::npos) return -1;
  path[slash == 0 ? 1 : slash] = '\0';
  return open(path.data(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Where the picture for a rewrite in place waits until it is complete: not in memory beside the
// bitmap, but in a file without a name that the kernel can write back, in the rewritten file's
// own folder (the same file system, whose copy_file_range may share the blocks), else in TMPDIR,
// else in /tmp, the first on a disk before the first whose storage cannot be told. Nothing is
// named, so nothing is left behind, and the folder of the output's name, which may be read-only
// or full, is not written. A memfd only where none of them takes the file and is not in memory.
int CreatePictureCopy(int rewritten) {
  const char* temporaryFolder = std::getenv("TMPDIR");
  const bool temporaryUsable = temporaryFolder != nullptr && *temporaryFolder == '/';
  const std::array folders{
      FolderOf(rewritten),
      temporaryUsable ? open(temporaryFolder, O_PATH | O_DIRECTORY | O_CLOEXEC) : -1,
      open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC)};
  int descriptor = -1;
  for (const Storage wanted : {Storage::kDisk, Storage::kUntold}) {
    for (const int folder : folders) {
      if (descriptor == -1 && folder != -1 && StorageOf(folder) == wanted) {
        descriptor = openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
      }
    }
  }
  for (const int folder : folders) {
    if (folder != -1) close(folder);
  }
  return descriptor != -1 ? descriptor : memfd_create("gifdib", MFD_CLOEXEC);
}

// Closes what is open and removes the temporary name, if one is left. By the time a finished
// file gets here it is complete and synced under its name: a close that fails changes nothing.
void DiscardOutputFile(OutputFile& file) {
  if (file.stream != nullptr) std::fclose(file.stream);
  file.stream = nullptr;
  RemoveTemporary(file);
  for (int* descriptor : {&file.existing, &file.folder}) {
    if (*descriptor != -1) close(*descriptor);
    *descriptor = -1;
  }
}

mode_t CurrentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// Whether the file or folder open as `descriptor` has any of the statx `attributes`, where its
// file system says so.
bool HasAnyAttribute(int descriptor, uint64_t attributes) {
  struct statx status {};
  return statx(descriptor, "", AT_EMPTY_PATH, 0, &status) == 0 &&
         (status.stx_attributes & attributes) != 0;
}

// Opens the file that has the output's name for writing, as a shell's ">" opens it: O_CREAT
// brings in the kernel's protection of sticky folders, and O_NONBLOCK refuses a FIFO without a
// reader (ENXIO) rather than waiting for one. `mode` becomes the replaced file's. False, with
// errno set, when the file cannot be written to.
bool OpenExisting(OutputFile& file, const struct stat& named, mode_t& mode) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC;
  int descriptor = openat(file.folder, file.name.c_str(), kFlags | O_NONBLOCK, 0666);
  // A FIFO never answers so; a file another process holds a lease on does, where the shell's
  // open waits until the lease is given up.
  if (descriptor == -1 && errno == EWOULDBLOCK) {
    descriptor = openat(file.folder, file.name.c_str(), kFlags, 0666);
  }
  if (descriptor == -1) return false;
  struct stat opened {};
  if (fstat(descriptor, &opened) != 0 || S_ISBLK(opened.st_mode)) {
    if (S_ISBLK(opened.st_mode)) errno = ENOTSUP;
    close(descriptor);
    return false;
  }
  if (!S_ISREG(opened.st_mode)) {
    // A character device or a FIFO is written to as it is, and blocks as it would for the shell.
    const int flags = fcntl(descriptor, F_GETFL);
    if (flags != -1 && fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) == 0) {
      file.stream = fdopen(descriptor, "wb");
    }
    file.placement = OutputPlacement::kStreamed;
    if (file.stream == nullptr) close(descriptor);
    return file.stream != nullptr;
  }
  file.existing = descriptor;
  mode = opened.st_mode & 0777;
  // Only a regular file that is in the folder under this name is replaced; anything the name
  // led to, or a file that took the name after it was looked at, is rewritten in place. So is a
  // file whose access ACL a new one would not have (it may deny someone what the mode allows),
  // one in a folder that lets nothing be renamed over it (append-only or immutable), and one
  // bound over the name (a mount), which no rename can replace.
  file.replaces = S_ISREG(named.st_mode) && named.st_dev == opened.st_dev &&
                  named.st_ino == opened.st_ino &&
                  fgetxattr(descriptor, "system.posix_acl_access", nullptr, 0) <= 0 &&
                  !HasAnyAttribute(file.folder, STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE) &&
                  !HasAnyAttribute(descriptor, STATX_ATTR_MOUNT_ROOT);
  if (!file.replaces) file.placement = OutputPlacement::kRewritten;
  return true;
}

// Gives `copy` the extended attributes of `old` that it lacks: those of the user., security. and
// trusted. namespaces that the process may set. Not security.capability, which the kernel takes
// from a file that is written, nor the measures of the old contents that the kernel keeps
// (security.ima, security.evm). False for one that cannot be set, or of another namespace.
bool CarryExtendedAttributes(int old, int copy) {
  std::array<char, XATTR_LIST_MAX> names{};
  const ssize_t listed = flistxattr(old, names.data(), names.size());
  if (listed < 0) return errno == EOPNOTSUPP;  // a file system without them
  std::array<char, XATTR_SIZE_MAX> value{};
  for (size_t at = 0; at < static_cast<size_t>(listed);) {
    const char* name = names.data() + at;
    const std::string_view carried(name);
    at += carried.size() + 1;
    if (carried == "security.capability" || carried == "security.ima" ||
        carried == "security.evm") {
      continue;
    }
    if (!carried.starts_with("user.") && !carried.starts_with("security.") &&
        !carried.starts_with("trusted.")) {
      return false;
    }
    const ssize_t size = fgetxattr(old, name, value.data(), value.size());
    if (size < 0 || fsetxattr(copy, name, value.data(), static_cast<size_t>(size), 0) != 0) {
      return false;
    }
  }
  return true;
}

// FS_IOC_GETFLAGS and FS_IOC_SETFLAGS are declared for a long, but the kernel reads and writes an
// int: the int comes first, and the rest is zero, so that nothing reading a long (Valgrind) meets
// bytes never written, and a big-endian long does not move the flags.
struct InodeFlagsWord {
  int flags = 0;
  int unused = 0;
};

// Gives `copy` the inode flags of `old` (chattr's), before any data is written: some, such as
// no copy on write, take only on an empty file. An immutable or append-only file is never
// replaced: the kernel refuses it for writing at the start, and the rename over it at the end if
// it became so meanwhile. False where the flags cannot be set as they were.
bool CarryInodeFlags(int old, int copy) {
  InodeFlagsWord flags;
  if (ioctl(old, FS_IOC_GETFLAGS, &flags) != 0) return true;  // a file system without them
  InodeFlagsWord made;
  if (ioctl(copy, FS_IOC_GETFLAGS, &made) == 0 && made.flags == flags.flags) return true;
  return ioctl(copy, FS_IOC_SETFLAGS, &flags) == 0 && ioctl(copy, FS_IOC_GETFLAGS, &made) == 0 &&
         made.flags == flags.flags;
}

// Gives `copy` the project ID of `old` and the flags shown with it (XFS's, or ext4's with project
// quotas), also before any data: the project's quota is what the file counts against. The flags
// that only say what the file has (extended attributes) are the kernel's to set. False where they
// cannot be set as they were.
bool CarryProject(int old, int copy) {
  struct fsxattr wanted {};
  if (ioctl(old, FS_IOC_FSGETXATTR, &wanted) != 0) return true;  // a file system without them
  const auto same = [&wanted](const struct fsxattr& made) {
    return made.fsx_projid == wanted.fsx_projid &&
           (made.fsx_xflags & ~FS_XFLAG_HASATTR) == (wanted.fsx_xflags & ~FS_XFLAG_HASATTR);
  };
  struct fsxattr made {};
  if (ioctl(copy, FS_IOC_FSGETXATTR, &made) != 0) return false;
  if (same(made)) return true;
  made.fsx_projid = wanted.fsx_projid;
  made.fsx_xflags = wanted.fsx_xflags & ~FS_XFLAG_HASATTR;
  return ioctl(copy, FS_IOC_FSSETXATTR, &made) == 0 && ioctl(copy, FS_IOC_FSGETXATTR, &made) == 0 &&
         same(made);
}

// Gives the new file `copy` what the replaced file `old` has beyond its contents and mode: its
// owner and group, its extended attributes, its inode flags and project ID, and no access ACL.
// False where any of them cannot be given: only root may give a file away, and others a group they
// are in; no one an owner or group that this user namespace does not map; a file system without
// owners refuses even the one the file has. Changing the owner clears set-ID bits, so the mode is
// set after.
bool TakeOver(int old, const struct stat& named, int copy) {
  struct stat made {};
  if (fstat(copy, &made) != 0) return false;
  if ((made.st_uid != named.st_uid || made.st_gid != named.st_gid) &&
      fchown(copy, named.st_uid, named.st_gid) != 0) {
    return false;
  }
  // A default ACL of the folder gives the new file an access ACL the old one lacked (only such
  // an old file is replaced), which may let others read it: the mode set after is all it keeps.
  if (fremovexattr(copy, "system.posix_acl_access") != 0 && errno != ENODATA &&
      errno != EOPNOTSUPP) {
    return false;
  }
  return CarryExtendedAttributes(old, copy) && CarryInodeFlags(old, copy) &&
         CarryProject(old, copy);
}

// The new file the picture is written to: unnamed in the output's folder where it can be, and
// given what the file it replaces has. Where the folder takes no new file but the old one may be
// written (the user may not write the folder, or it is immutable), or the new one cannot be given
// what the old one has, -1 with the placement changed to a rewrite in place, as the shell writes
// it.
int CreateNewFile(OutputFile& file, const struct stat& named, mode_t mode) {
  int descriptor = openat(file.folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  // Older kernels see O_DIRECTORY alone (EISDIR); some file systems have no unnamed files.
  if (descriptor == -1 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    descriptor = CreateNamedTemporary(file.folder, file);
  }
  bool refused = descriptor == -1 && (errno == EACCES || errno == EPERM);
  if (descriptor != -1 && file.replaces && !TakeOver(file.existing, named, descriptor)) {
    refused = true;
    close(descriptor);
    descriptor = -1;
    RemoveTemporary(file);
  }
  if (refused && file.existing != -1) {
    file.placement = OutputPlacement::kRewritten;
    file.replaces = false;
  }
  return descriptor;
}

}  // namespace

int CreateNamedTemporary(int folder, OutputFile& file) {
  const CleanupSignalsBlocked blocked;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = RandomTemporaryName();
    const int descriptor =
        openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor != -1) {
      file.temporary = name;
      RemoveOnSignal(folder, name);
      return descriptor;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

bool StartOutputFile(const std::string& path, OutputFile& file, std::string& error) {
  file = OutputFile{};
  file.path = path;
  const size_t slash = path.rfind('/');
  file.name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  bool started = !file.name.empty() && file.name != "." && file.name != "..";
  if (!started) errno = EISDIR;
  // O_PATH: a folder the user may search and write, but not list, is still the output's.
  if (started) file.folder = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  started = started && file.folder != -1;

  mode_t mode = 0666 & ~CurrentUmask();
  struct stat named {};
  if (started && fstatat(file.folder, file.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0) {
    started = OpenExisting(file, named, mode);
  } else if (started) {
    started = errno == ENOENT;
  }
  if (started && file.placement == OutputPlacement::kStreamed) return true;

  int descriptor = -1;
  if (started && file.placement == OutputPlacement::kLinked) {
    descriptor = CreateNewFile(file, named, mode);
  }
  if (started && file.placement == OutputPlacement::kRewritten) {
    descriptor = CreatePictureCopy(file.existing);
  }
  started = descriptor != -1;
  if (started && file.placement == OutputPlacement::kLinked && file.existing != -1) {
    close(file.existing);
    file.existing = -1;
  }
  // A file system that keeps no modes (FAT through FUSE) gets the file as the shell's ">" leaves
  // it there, with the mode it shows for every file.
  const bool modeSet =
      started && (file.placement != OutputPlacement::kLinked || fchmod(descriptor, mode) == 0 ||
                  errno == ENOSYS || errno == EPERM || errno == EOPNOTSUPP);
  if (modeSet) file.stream = fdopen(descriptor, "wb");
  if (file.stream == nullptr) {
    const int reason = errno;
    error = std::strerror(reason);
    // The kernel says the same of a socket, which no one can open either.
    struct stat target {};
    if (reason == ENXIO && fstatat(file.folder, file.name.c_str(), &target, 0) == 0 &&
        S_ISFIFO(target.st_mode)) {
      error = "nobody is reading the FIFO";
    }
    if (descriptor != -1) close(descriptor);
    DiscardOutputFile(file);
    return false;
  }
  return true;
}

bool FinishOutputFile(OutputFile& file, std::string& error) {
  // Written through before it gets the name, so the name never shows a partial file. A copy
  // for a rewrite in place is only read back, and the rewrite syncs what it writes.
  bool done = std::fflush(file.stream) == 0;
  if (file.placement == OutputPlacement::kLinked) done = done && fsync(fileno(file.stream)) == 0;
  bool touched = false;
  if (done && file.placement == OutputPlacement::kRewritten) {
    done = RewriteInPlace(fileno(file.stream), file.existing, touched);
  } else if (done && file.placement == OutputPlacement::kLinked) {
    done = PlaceFinished(file);
  }
  if (!done) {
    error = std::strerror(errno);
    if (file.placement == OutputPlacement::kRewritten) {
      error += touched ? "; the file is left part-written" : "; the file is as it was";
    }
  }
  DiscardOutputFile(file);
  return done;
}

void AbandonOutputFile(OutputFile& file) { DiscardOutputFile(file); }
