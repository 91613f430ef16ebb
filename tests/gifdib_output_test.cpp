// gifdib's output files: how each kind of name is written, as a shell's ">" would write it,
// what a failure, a kill or a signal leaves, and what the kernel's protections of shared folders
// refuse. gifdib runs as a subprocess; its output files are also tried directly, with the
// linker's --wrap putting a failing fclose after the rename and a signal before it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "support/fixtures.h"
#include "support/gifdib_runs.h"
#include "tools/gifdib/output_file.h"
#include "tools/gifdib/printable_name.h"

namespace {

namespace fs = std::filesystem;
using giftest::FileText;
using giftest::GifdibTest;
using giftest::kNobody;
using giftest::kUnderEmulator;
using giftest::Listing;
using giftest::MakePicture;
using giftest::PngContents;
using giftest::PrintTo;
using giftest::ReadPng;
using giftest::ReadPngFile;
using giftest::RunResult;
using giftest::WriteGif;

// ---- What gifdib writes, and the names it prints ----

constexpr std::pair<uid_t, gid_t> kNobodysFile{kNobody, kNobody};

struct OutputCase {
  const char* name;
  std::vector<std::string> arguments;  // {in} and {out} are the folders; "convert" reads sample.gif
  int existingMode;                    // of a file already at {out}/picture.png; -1 for none
  std::optional<uid_t> user;           // who runs gifdib, when not the test's user
  std::optional<std::pair<uid_t, gid_t>>
      existingOwner;  // of the existing file, when not the test's
  int exitCode;
  std::string printed;  // stdout then stderr, with {in} and {out} filled in
  std::set<std::string> outputs;
  int modeAfter;  // of {out}/picture.png; -1 for no check
};

class GifdibOutputTest : public GifdibTest, public testing::WithParamInterface<OutputCase> {
 protected:
  // `text` with the folders' names as they are, or as gifdib prints them.
  std::string Fill(std::string text, bool asPrinted = false) const {
    const auto shown = [asPrinted](const fs::path& folder) {
      return asPrinted ? PrintableName(folder.string()) : folder.string();
    };
    for (const auto& [name, value] : {std::pair{"{in}", shown(in_)}, {"{out}", shown(out_)}}) {
      for (size_t at; (at = text.find(name)) != std::string::npos;)
        text.replace(at, std::strlen(name), value);
    }
    return text;
  }
};

TEST_P(GifdibOutputTest, WritesAndNamesAsAShellWould) {
  const OutputCase& c = GetParam();
  if ((c.user || c.existingOwner) && (getuid() != 0 || !QXGIF_ROOT_TESTS)) {
    GTEST_SKIP() << "switching to another user, or giving a file to one, needs root, and the "
                    "build to allow it";
  }
  if (c.user && !OtherUsersReachTheScratchFolder()) {
    GTEST_SKIP() << "other users cannot reach the scratch folder: TMPDIR is closed to them";
  }
  umask(022);
  fs::copy_file(GIFDIB_SAMPLE, in_ / "sample.gif");
  const fs::path existing = out_ / "picture.png";
  if (c.existingMode != -1) {
    std::ofstream(existing) << "an older file";
    chmod(existing.c_str(), static_cast<mode_t>(c.existingMode));
    if (c.existingOwner) {
      ASSERT_EQ(chown(existing.c_str(), c.existingOwner->first, c.existingOwner->second), 0);
    }
  }
  // Another user may make files in the output folder, so only the file's own rights stop them.
  if (c.user) chmod(out_.c_str(), 0777);

  std::vector<std::string> arguments;
  for (const std::string& argument : c.arguments) arguments.push_back(Fill(argument));
  // Names that are not UTF-8 (the Latin-1 case) are made as they are given.
  for (const std::string& argument : arguments) {
    if (argument.ends_with(".gif") && !fs::exists(argument)) {
      fs::copy_file(GIFDIB_SAMPLE, argument);
    }
  }
  const RunResult run = Run(arguments, c.user);
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
  EXPECT_EQ(run.out + run.err, Fill(c.printed, true));
  EXPECT_EQ(Listing(out_), c.outputs);
  if (c.existingMode != -1) {
    EXPECT_EQ(FileText(existing) == "an older file", c.exitCode != 0) << "replaced";
  }
  for (const std::string& output : c.outputs) {
    PngContents contents;
    if (output.ends_with(".png") && FileText(out_ / output) != "an older file") {
      EXPECT_TRUE(ReadPngFile(out_ / output, contents)) << output;
      EXPECT_EQ(contents.width, 160u) << output;
    }
  }
  struct stat status {};
  if (c.modeAfter != -1 && stat(existing.c_str(), &status) == 0) {
    EXPECT_EQ(status.st_mode & 07777, static_cast<mode_t>(c.modeAfter));
  }
  if (c.existingOwner) {
    EXPECT_EQ(std::pair(status.st_uid, status.st_gid), *c.existingOwner) << "owner and group";
  }
}

const std::string kLongestName = std::string(251, 'n') + ".png";

INSTANTIATE_TEST_SUITE_P(
    Outputs, GifdibOutputTest,
    testing::Values(
        OutputCase{"NewFileFollowsTheUmask",
                   {"convert", "{in}/sample.gif", "{out}/picture.png"},
                   -1,
                   {},
                   {},
                   0,
                   "",
                   {"picture.png"},
                   0644},
        OutputCase{"ReplacedFileKeepsItsMode",
                   {"convert", "{in}/sample.gif", "{out}/picture.png"},
                   0600,
                   {},
                   {},
                   0,
                   "",
                   {"picture.png"},
                   0600},
        // Group write is more than the umask would give a new file.
        OutputCase{"ReplacedFileKeepsItsModeBeyondTheUmask",
                   {"convert", "{in}/sample.gif", "{out}/picture.png"},
                   0775,
                   {},
                   {},
                   0,
                   "",
                   {"picture.png"},
                   0775},
        // Set-user-ID, set-group-ID and sticky bits are not carried.
        OutputCase{"ReplacedFileKeepsOnlyItsPermissionBits",
                   {"convert", "{in}/sample.gif", "{out}/picture.png"},
                   07755,
                   {},
                   {},
                   0,
                   "",
                   {"picture.png"},
                   0755},
        OutputCase{"ReplacedFileKeepsItsOwnerAndGroup",
                   {"convert", "{in}/sample.gif", "{out}/picture.png"},
                   0664,
                   {},
                   kNobodysFile,
                   0,
                   "",
                   {"picture.png"},
                   0664},
        // Only root may give a file away: the file the user may write is rewritten in place.
        OutputCase{"GroupWritableFileOfAnotherUserIsRewrittenInPlace",
                   {"convert", "{in}/sample.gif", "{out}/picture.png"},
                   0664,
                   kNobody,
                   std::pair<uid_t, gid_t>{0, kNobody},
                   0,
                   "",
                   {"picture.png"},
                   0664},
        // The longest name a file system takes leaves no room for a longer temporary one.
        OutputCase{"LongestName",
                   {"convert", "{in}/sample.gif", "{out}/" + kLongestName},
                   -1,
                   {},
                   {},
                   0,
                   "",
                   {kLongestName},
                   -1},
        OutputCase{"ReadOnlyFileOfTheUser",
                   {"convert", "{in}/sample.gif", "{out}/picture.png"},
                   0444,
                   kNobody,
                   kNobodysFile,
                   1,
                   "gifdib: cannot write {out}/picture.png: Permission denied\n",
                   {"picture.png"},
                   0444},
        OutputCase{"AnotherUsersFile",
                   {"convert", "{in}/sample.gif", "{out}/picture.png"},
                   0644,
                   kNobody,
                   {},
                   1,
                   "gifdib: cannot write {out}/picture.png: Permission denied\n",
                   {"picture.png"},
                   0644},
        OutputCase{"NewFileOfAnotherUser",
                   {"convert", "{in}/sample.gif", "{out}/picture.png"},
                   -1,
                   kNobody,
                   {},
                   0,
                   "",
                   {"picture.png"},
                   0644},
        // Bytes that are not UTF-8 reach the file system as they are, both ways.
        OutputCase{"Latin1Names",
                   {"convert", "{in}/caf\xE9.gif", "{out}/caf\xE9.png"},
                   -1,
                   {},
                   {},
                   0,
                   "",
                   {"caf\xE9.png"},
                   -1},
        OutputCase{"Latin1NameProbed",
                   {"probe", "{in}/caf\xE9.gif"},
                   -1,
                   {},
                   {},
                   0,
                   "{in}/caf\\xE9.gif: yes\n",
                   {},
                   -1},
        // A newline or an escape sequence in a name would forge lines or drive the terminal.
        // C1 controls as UTF-8 and as raw bytes, and DEL, drive terminals too. A backslash is
        // escaped itself, or a name holding "\n" would print as one holding a newline.
        OutputCase{"ControlCharactersInProbedNames",
                   {"probe", "{in}/two\nlines.gif", "{in}/tab\tand\x1B[2J.gif",
                    "{in}/c1\xC2\x9B[2J-raw\x9B[2J-del\x7F.gif", "{in}/back\\nslash.gif"},
                   -1,
                   {},
                   {},
                   0,
                   "{in}/two\\nlines.gif: yes\n{in}/tab\\tand\\x1B[2J.gif: yes\n"
                   "{in}/c1\\xC2\\x9B[2J-raw\\x9B[2J-del\\x7F.gif: yes\n"
                   "{in}/back\\\\nslash.gif: yes\n",
                   {},
                   -1},
        // Bidirectional controls reorder the line on screen, U+2028 and U+2029 break it, and
        // the other format characters, the fillers, the variation selectors, the unassigned
        // default-ignorable U+E0000 and the braille blank hide text: each byte as \xHH, as for
        // C1. Their neighbours U+00AE, U+202F and the unassigned U+E1000 print as they are.
        OutputCase{
            "InvisibleAndReorderingCharactersInProbedNames",
            {"probe", "{in}/rlo\u202E-lri\u2066-lines\u2028\u2029.gif",
             "{in}/shy\u00AD-bom\uFEFF-alm\u061C-tag\U000E0001\U000E007F.gif",
             "{in}/fill\u3164\u115F-vs\uFE0F-e0\U000E0000-braille\u2800.gif",
             "{in}/kept\u00AE\u202F\U000E1000.gif"},
            -1,
            {},
            {},
            0,
            "{in}/rlo\\xE2\\x80\\xAE-lri\\xE2\\x81\\xA6-lines\\xE2\\x80\\xA8\\xE2\\x80\\xA9.gif: "
            "yes\n"
            "{in}/shy\\xC2\\xAD-bom\\xEF\\xBB\\xBF-alm\\xD8\\x9C-tag\\xF3\\xA0\\x80\\x81"
            "\\xF3\\xA0\\x81\\xBF.gif: yes\n"
            "{in}/fill\\xE3\\x85\\xA4\\xE1\\x85\\x9F-vs\\xEF\\xB8\\x8F-e0\\xF3\\xA0\\x80\\x80"
            "-braille\\xE2\\xA0\\x80.gif: yes\n"
            "{in}/kept\u00AE\u202F\U000E1000.gif: yes\n",
            {},
            -1},
        // An overlong '/' is two bytes that are not UTF-8, not a folder separator.
        OutputCase{"OverlongSlashInAName",
                   {"probe",
                    "{in}/a\xC0\xAF"
                    "b.gif"},
                   -1,
                   {},
                   {},
                   0,
                   "{in}/a\\xC0\\xAF"
                   "b.gif: yes\n",
                   {},
                   -1},
        // So are the three- and four-byte spellings of '/', which the decoder takes by length.
        OutputCase{"OverlongLongerSlashesInNames",
                   {"probe",
                    "{in}/a\xE0\x80\xAF"
                    "b.gif",
                    "{in}/a\xF0\x80\x80\xAF"
                    "b.gif"},
                   -1,
                   {},
                   {},
                   0,
                   "{in}/a\\xE0\\x80\\xAF"
                   "b.gif: yes\n"
                   "{in}/a\\xF0\\x80\\x80\\xAF"
                   "b.gif: yes\n",
                   {},
                   -1},
        OutputCase{"ControlCharactersInMessages",
                   {"convert", "{in}/sample.gif", "{out}/bad\r\nname.jpg"},
                   -1,
                   {},
                   {},
                   2,
                   "gifdib: {out}/bad\\r\\nname.jpg: the output name must end in .bmp or .png\n",
                   {},
                   -1}),
    giftest::CaseName<OutputCase>);

// Watched until the output's name appears, then killed at once: whatever has the name then must
// be the whole file, and nothing else may be left, so no temporary ever shows in the folder.
TEST_F(GifdibTest, KilledAsTheOutputAppearsLeavesOnlyWholeFiles) {
  const fs::path gif = in_ / "large.gif";
  ASSERT_TRUE(WriteGif(gif, MakePicture(4096, 4096, 256, -1)));
  const fs::path png = out_ / "large.png";
  const pid_t child = Start({"convert", gif.string(), png.string()});
  ASSERT_NE(child, -1);
  int status = 0;
  pid_t ended = 0;
  while (Listing(out_).empty() && (ended = waitpid(child, &status, WNOHANG)) == 0) {
  }
  if (ended == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  const std::set<std::string> left = Listing(out_);
  EXPECT_TRUE(left.empty() || left == std::set<std::string>{"large.png"})
      << *left.begin() << " was left";
  PngContents contents;
  if (left.contains("large.png")) {
    ASSERT_TRUE(ReadPngFile(png, contents));
    EXPECT_EQ(contents.height, 4096u);
  }
}

// A symbolic link keeps its place and its target gets the picture, as with a shell's ">"; a link
// whose target is missing makes that target. A target longer than the picture is cut to it.
TEST_F(GifdibTest, OutputThroughASymbolicLinkWritesItsTarget) {
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directory(elsewhere);
  std::ofstream(elsewhere / "real.png") << std::string(1 << 16, 'o');
  fs::create_symlink("../elsewhere/real.png", out_ / "picture.png");
  fs::create_symlink(elsewhere / "new.png", out_ / "dangling.png");
  for (const char* name : {"picture.png", "dangling.png"}) {
    const RunResult run = Run({"convert", GIFDIB_SAMPLE, (out_ / name).string()});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(fs::is_symlink(out_ / name)) << name;
  }
  EXPECT_EQ(Listing(out_), (std::set<std::string>{"dangling.png", "picture.png"}));
  EXPECT_EQ(Listing(elsewhere), (std::set<std::string>{"new.png", "real.png"}));
  for (const char* name : {"real.png", "new.png"}) {
    PngContents contents;
    EXPECT_TRUE(ReadPngFile(elsewhere / name, contents)) << name;
    EXPECT_EQ(contents.width, 160u) << name;
  }
  EXPECT_EQ(fs::file_size(elsewhere / "real.png"), fs::file_size(elsewhere / "new.png"));
}

// A replaced file gets a new inode, so its other hard links keep the older picture.
TEST_F(GifdibTest, ReplacedFileLeavesItsOtherHardLinksAsTheyWere) {
  std::ofstream(out_ / "picture.png") << "an older file";
  fs::create_hard_link(out_ / "picture.png", out_ / "other.png");
  const RunResult run = Run({"convert", GIFDIB_SAMPLE, (out_ / "picture.png").string()});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(FileText(out_ / "other.png"), "an older file");
  PngContents contents;
  EXPECT_TRUE(ReadPngFile(out_ / "picture.png", contents));
  EXPECT_EQ(fs::hard_link_count(out_ / "picture.png"), 1u);
}

// A new file gets 0666 less the umask gifdib was started with, as with a shell's ">".
TEST_F(GifdibTest, NewFileFollowsEachUmask) {
  const mode_t before = umask(0);
  for (const mode_t mask : {000, 002, 022, 077}) {
    umask(mask);
    const RunResult run = Run({"convert", GIFDIB_SAMPLE, (out_ / "picture.png").string()});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    struct stat status {};
    ASSERT_EQ(stat((out_ / "picture.png").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0666 & ~mask) << "umask " << std::oct << mask;
    fs::remove(out_ / "picture.png");
  }
  umask(before);
}

std::string Attribute(const fs::path& file, const char* name) {
  std::array<char, 64> value{};
  const ssize_t size = getxattr(file.c_str(), name, value.data(), value.size());
  return size >= 0 ? std::string(value.data(), static_cast<size_t>(size)) : "(none)";
}

// The flags' ioctls are declared for a long and take an int: an int, then zeros.
struct InodeFlagsWord {
  int flags = 0;
  int unused = 0;
};

int InodeFlags(const fs::path& file) {
  InodeFlagsWord word;
  const int descriptor = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor == -1 || ioctl(descriptor, FS_IOC_GETFLAGS, &word) != 0) word.flags = -1;
  if (descriptor != -1) close(descriptor);
  return word.flags;
}

class ReplacedFileTest : public GifdibTest {
 protected:
  // Converts the sample over `picture`, which must be replaced (a new inode), not rewritten in
  // place.
  void ConvertReplacing(const fs::path& picture) const {
    struct stat old {};
    ASSERT_EQ(stat(picture.c_str(), &old), 0);
    const RunResult run = Run({"convert", GIFDIB_SAMPLE, picture.string()});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    struct stat now {};
    ASSERT_EQ(stat(picture.c_str(), &now), 0);
    EXPECT_NE(now.st_ino, old.st_ino) << "rewritten in place, not replaced";
  }
};

// A replaced file's extended attributes (user.origin; as root a trusted. one too) and inode flags
// (chattr +d) stay with the new file, which replaces it as ever.
TEST_F(ReplacedFileTest, KeepsItsAttributesAndFlags) {
  const fs::path picture = out_ / "picture.png";
  std::ofstream(picture) << "an older file";
  if (setxattr(picture.c_str(), "user.origin", "camera", 6, 0) != 0) {
    GTEST_SKIP() << "no user. attributes on the scratch folder's file system: "
                 << std::generic_category().message(errno);
  }
  InodeFlagsWord flags{InodeFlags(picture) | FS_NODUMP_FL};
  const int descriptor = open(picture.c_str(), O_RDONLY | O_CLOEXEC);
  const bool flagged = ioctl(descriptor, FS_IOC_SETFLAGS, &flags) == 0;
  close(descriptor);
  if (!flagged) GTEST_SKIP() << "no inode flags on the scratch folder's file system";
  const bool asRoot = getuid() == 0 && QXGIF_ROOT_TESTS;
  if (asRoot) {
    ASSERT_EQ(setxattr(picture.c_str(), "trusted.note", "kept", 4, 0), 0);
  }
  ConvertReplacing(picture);
  EXPECT_EQ(Attribute(picture, "user.origin"), "camera");
  EXPECT_EQ(InodeFlags(picture), flags.flags);
  if (asRoot) {
    EXPECT_EQ(Attribute(picture, "trusted.note"), "kept");
  }
  PngContents contents;
  EXPECT_TRUE(ReadPngFile(picture, contents));
}

// ---- Names that lead elsewhere, and who may write them ----

// Whether the program `command` names, found in PATH, ran with the rest as its arguments and
// exited with 0; what it prints is dropped.
bool ProgramSucceeds(std::vector<const char*> command) {
  command.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (dup2(nowhere, 1) == -1 || dup2(nowhere, 2) == -1) _exit(127);
    execvp(command[0], const_cast<char* const*>(command.data()));
    _exit(127);
  }
  int status = 0;
  return child != -1 && waitpid(child, &status, 0) == child && status == 0;
}

// A file system of `type` with `options` on `folder` in a mount namespace of the test program's
// own, which no other process sees, taken down again when it goes; for "bind", `options` names
// what is bound there, for "loop" the image mounted through a loop device. `refusal` says why
// there is none, where the system does not allow it.
struct PrivateMounts {
  PrivateMounts(const fs::path& folder, const std::string& options,
                const std::string& type = "tmpfs") {
    // The namespace cannot be made while other threads share the program's folders.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0) {
      refusal = "no mount namespace of its own: " + std::generic_category().message(errno);
    } else if (!Mount(folder, options, type)) {
      refusal = "no mount on " + folder.string() + ": " + std::generic_category().message(errno);
    } else {
      mounted = folder;
    }
  }
  ~PrivateMounts() {
    if (!mounted.empty()) umount2(mounted.c_str(), MNT_DETACH);
  }
  static bool Mount(const fs::path& folder, const std::string& options, const std::string& type) {
    if (type == "bind")
      return mount(options.c_str(), folder.c_str(), "none", MS_BIND, nullptr) == 0;
    if (type == "loop") {
      errno = ENODEV;
      return ProgramSucceeds({"mount", "-o", "loop", options.c_str(), folder.c_str()});
    }
    return mount("qxgif-test", folder.c_str(), type.c_str(), MS_NOSUID, options.c_str()) == 0;
  }
  PrivateMounts(const PrivateMounts&) = delete;
  PrivateMounts& operator=(const PrivateMounts&) = delete;
  fs::path mounted;
  std::string refusal;
};

// A replaced file on XFS keeps its project ID, whose quota it counts against, and keeps being
// replaced: the new file is given it before any data.
TEST_F(ReplacedFileTest, KeepsItsProject) {
  if (getuid() != 0 || !QXGIF_ROOT_TESTS) {
    GTEST_SKIP() << "an XFS of the test's own needs root, and the build to allow it";
  }
  const fs::path image = root_ / "xfs.img";
  std::ofstream(image).close();
  fs::resize_file(image, uintmax_t{320} << 20);  // sparse; XFS's smallest is 300 MiB
  if (!ProgramSucceeds({"mkfs.xfs", "-q", "-f", image.c_str()})) {
    GTEST_SKIP() << "no mkfs.xfs (scripts/install-deps installs xfsprogs)";
  }
  const fs::path xfs = root_ / "xfs";
  fs::create_directory(xfs);
  const PrivateMounts mount(xfs, image.string(), "loop");
  if (!mount.refusal.empty()) GTEST_SKIP() << mount.refusal;
  const fs::path picture = xfs / "picture.png";
  std::ofstream(picture) << "an older file";
  const auto project = [](const fs::path& file, std::optional<uint32_t> set = std::nullopt) {
    struct fsxattr attributes {};
    const int descriptor = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    bool done = ioctl(descriptor, FS_IOC_FSGETXATTR, &attributes) == 0;
    if (set) attributes.fsx_projid = *set;
    done = done && (!set || ioctl(descriptor, FS_IOC_FSSETXATTR, &attributes) == 0);
    close(descriptor);
    return done ? attributes.fsx_projid : uint32_t{0};
  };
  const uint32_t given = project(picture, 77);
  if (QXGIF_UNDER_EMULATOR && given != 77u) {
    GTEST_SKIP() << "the emulator does not pass XFS's attribute ioctls on for this architecture";
  }
  ASSERT_EQ(given, 77u);
  ConvertReplacing(picture);
  EXPECT_EQ(project(picture), 77u);
  PngContents contents;
  EXPECT_TRUE(ReadPngFile(picture, contents));
}

mode_t TypeOf(const fs::path& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 ? status.st_mode & S_IFMT : 0;
}

struct SpecialCase {
  const char* name;
  const char* node;  // made in a /dev of the test's own
  mode_t type;
  dev_t device;
  bool throughLink;  // the output's name is a link in {out} to the node, not the node itself
  bool reader;       // a FIFO's reader waits
  int exitCode;
  const char* reason;  // what the refusal says, when it fails
};

// Whether `process` waits for room in a pipe, as the kernel function it sleeps in says (also
// under an emulator, which is the process that waits); true where the system does not say.
bool WaitsToWrite(pid_t process) {
  std::string function;
  std::getline(std::ifstream("/proc/" + std::to_string(process) + "/wchan"), function);
  return function.empty() || function == "0" || function.ends_with("pipe_write");
}

class SpecialFileTest : public GifdibTest, public testing::WithParamInterface<SpecialCase> {};

// A name that is not a regular file is written into as a shell's ">" writes it, or refused; it
// is never replaced. A FIFO without a reader is refused rather than waited on.
TEST_P(SpecialFileTest, IsWrittenIntoOrRefusedNeverReplaced) {
  const SpecialCase& c = GetParam();
  if (getuid() != 0 || !QXGIF_ROOT_TESTS) {
    GTEST_SKIP()
        << "device nodes and a /dev of the test's own need root, and the build to allow it";
  }
  const fs::path output = c.throughLink ? out_ / "picture.png" : fs::path(c.node);
  const PrivateMounts dev("/dev", "mode=0755");
  if (!dev.refusal.empty()) {
    GTEST_SKIP() << dev.refusal;
  }
  ASSERT_EQ(mknod(c.node, c.type | 0666, c.device), 0) << c.node;
  if (c.throughLink) fs::create_symlink(c.node, output);
  // A slow reader of a pipe of one page, and a picture larger than that: gifdib must wait for
  // room, not fail with EAGAIN.
  const int reader = c.reader ? open(c.node, O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
  if (reader != -1) fcntl(reader, F_SETPIPE_SZ, 4096);
  const fs::path gif = in_ / "picture.gif";
  ASSERT_TRUE(WriteGif(gif, MakePicture(256, 256, 256, -1)));
  const pid_t gifdib = Start({"convert", gif.string(), output.string()});
  // Reads what has come each time gifdib waits to write more, until it has ended, without
  // reaping it.
  std::string received;
  while (reader != -1) {
    const bool over = HasEnded(gifdib);
    if (!over && !WaitsToWrite(gifdib)) {
      poll(nullptr, 0, 1);
      continue;
    }
    std::array<char, 4096> buffer{};
    for (ssize_t got; (got = read(reader, buffer.data(), buffer.size())) > 0;) {
      received.append(buffer.data(), static_cast<size_t>(got));
    }
    if (over) break;
  }
  const RunResult run = Finish(gifdib);
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
  // A block device without a driver here is refused by the kernel, before gifdib looks at it.
  const int device = c.type == S_IFBLK ? open(c.node, O_WRONLY | O_CLOEXEC) : -1;
  if (c.reason != nullptr && (c.type != S_IFBLK || device != -1)) {
    EXPECT_TRUE(run.err.ends_with(std::string(": ") + c.reason + "\n")) << run.err;
  }
  if (device != -1) close(device);
  struct stat node {};
  ASSERT_EQ(lstat(c.node, &node), 0);
  EXPECT_EQ(node.st_mode & S_IFMT, c.type) << "replaced";
  EXPECT_EQ(node.st_rdev, c.device);
  if (c.throughLink) {
    EXPECT_EQ(TypeOf(output), S_IFLNK) << "the link was replaced";
  }
  if (c.reader) {
    std::FILE* png = fmemopen(received.data(), received.size(), "rb");
    ASSERT_NE(png, nullptr) << "the reader got nothing";
    PngContents contents;
    EXPECT_TRUE(ReadPng(png, contents));
    EXPECT_EQ(contents.width, 256u);
    EXPECT_GT(received.size(), 4096u) << "no larger than the pipe";
    std::fclose(png);
    close(reader);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, SpecialFileTest,
    testing::Values(
        SpecialCase{"LinkToDevNull", "/dev/null", S_IFCHR, makedev(1, 3), true, false, 0, nullptr},
        SpecialCase{"CharacterDevice", "/dev/sink.png", S_IFCHR, makedev(1, 3), false, false, 0,
                    nullptr},
        SpecialCase{"FifoWithAReader", "/dev/fifo.png", S_IFIFO, 0, false, true, 0, nullptr},
        SpecialCase{"FifoWithoutAReader", "/dev/fifo.png", S_IFIFO, 0, false, false, 1,
                    "nobody is reading the FIFO"},
        SpecialCase{"LinkToAFifoWithoutAReader", "/dev/fifo.png", S_IFIFO, 0, true, false, 1,
                    "nobody is reading the FIFO"},
        // The first loop device: one that needs no disk behind it to open.
        SpecialCase{"BlockDevice", "/dev/disk.png", S_IFBLK, makedev(7, 0), false, false, 1,
                    "Operation not supported"},
        SpecialCase{"Socket", "/dev/socket.png", S_IFSOCK, 0, false, false, 1,
                    "No such device or address"}),
    giftest::CaseName<SpecialCase>);

// Sets /proc/sys/fs/`name` to 1 for as long as it lives, where the test may (as root), and puts
// the old value back; elsewhere the machine's own value holds. Test programs run side by side,
// so each holds a lock on the settings' folder meanwhile, and reads the old value under it.
struct ProtectionSet {
  explicit ProtectionSet(const std::string& name) : path("/proc/sys/fs/" + name) {
    if (settings != -1) flock(settings, LOCK_EX);
    std::getline(std::ifstream(path), old);
    if (getuid() == 0 && QXGIF_ROOT_TESTS) {
      std::ofstream setting(path);
      set = static_cast<bool>(setting << "1\n" << std::flush);
    }
  }
  ~ProtectionSet() {
    if (set) std::ofstream(path) << old << '\n';
    if (settings != -1) close(settings);
  }
  ProtectionSet(const ProtectionSet&) = delete;
  ProtectionSet& operator=(const ProtectionSet&) = delete;
  bool On() const { return set || old != "0"; }
  int settings = open("/proc/sys/fs", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string path;
  std::string old;
  bool set = false;
};

constexpr uid_t kAnotherUser = 65533;  // no account needed: the kernel compares numbers

struct ShellCase {
  const char* name;
  const char* protection;  // the fs.protected_ setting that decides the case; nullptr for none
  mode_t planted;          // at the name: a link to a file of root's outside the folder, a
                           // regular file or a FIFO
  uid_t planter;           // who owns what is planted
  uid_t writer;            // who writes to the name
  mode_t folderMode;       // of the folder, root's
};

// How writing to a name ended: whether it was allowed, whether what the name leads to changed,
// and what the name itself is and whose.
struct Outcome {
  bool wrote = false;
  bool changed = false;
  mode_t type = 0;
  uid_t owner = 0;
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& outcome, std::ostream* out) {
  *out << (outcome.wrote ? "wrote" : "refused") << (outcome.changed ? ", changed" : ", unchanged")
       << ", type " << std::oct << outcome.type << std::dec << ", owner " << outcome.owner;
}

class ShellComparisonTest : public GifdibTest, public testing::WithParamInterface<ShellCase> {
 protected:
  fs::path Folder() const { return root_ / "shared"; }
  fs::path Name() const { return Folder() / "picture.png"; }
  // In a folder all may write, so that only the protection stops a new file taking its place.
  fs::path RootsFile() const { return root_ / "open" / "roots.png"; }

  void Plant() const {
    const ShellCase& c = GetParam();
    fs::remove_all(Folder());
    fs::create_directory(Folder());
    chmod(Folder().c_str(), c.folderMode);
    fs::create_directories(RootsFile().parent_path());
    chmod(RootsFile().parent_path().c_str(), 0777);
    // Writable by all, so that only the protection can stop the writer.
    std::ofstream(RootsFile()) << kPlanted;
    chmod(RootsFile().c_str(), 0666);
    if (c.planted == S_IFLNK) fs::create_symlink(RootsFile(), Name());
    if (c.planted == S_IFREG) std::ofstream(Name()) << kPlanted;
    if (c.planted == S_IFIFO) mkfifo(Name().c_str(), 0666);
    ASSERT_EQ(lchown(Name().c_str(), c.planter, c.planter), 0);
    if (c.planted == S_IFREG) chmod(Name().c_str(), c.folderMode == 01777 ? 0666 : 0644);
  }

  Outcome Observe(bool wrote) const {
    Outcome outcome{.wrote = wrote};
    struct stat name {};
    if (lstat(Name().c_str(), &name) == 0) {
      outcome.type = name.st_mode & S_IFMT;
      outcome.owner = name.st_uid;
    }
    // Read past the link, which the protection would refuse to the test too; a FIFO holds
    // nothing to compare.
    const ShellCase& c = GetParam();
    outcome.changed =
        c.planted != S_IFIFO && FileText(c.planted == S_IFLNK ? RootsFile() : Name()) != kPlanted;
    return outcome;
  }

  Outcome ThroughTheShell() const {
    const uid_t writer = GetParam().writer;
    const pid_t child = fork();
    if (child == 0) {
      // Opened here without close-on-exec, so that it reaches the shell even as descriptor 0,
      // where the tests were started with no standard input.
      const int input = open((in_ / "sample.gif").c_str(), O_RDONLY);
      if (input == -1 || (input != 0 && dup2(input, 0) == -1)) _exit(127);
      if (writer != 0 &&
          (setgroups(0, nullptr) != 0 || setgid(writer) != 0 || setuid(writer) != 0)) {
        _exit(127);
      }
      execl("/bin/sh", "sh", "-c", "exec 2>/dev/null; cat > \"$1\"", "sh", Name().c_str(), nullptr);
      _exit(127);
    }
    int status = 0;
    const bool wrote =
        waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return Observe(wrote);
  }

  Outcome ThroughGifdib() const {
    const uid_t writer = GetParam().writer;
    const RunResult run = Run({"convert", (in_ / "sample.gif").string(), Name().string()},
                              writer == 0 ? std::nullopt : std::optional(writer));
    return Observe(run.exited && run.exitCode == 0);
  }

  static constexpr std::string_view kPlanted = "an older file";
};

// gifdib writes to a name exactly where a shell's ">" does, under the kernel's protections of
// shared folders: a name planted by another user in a sticky folder is refused to both when the
// protection is on, and written by both when it is off.
TEST_P(ShellComparisonTest, EndsAsTheShellEnds) {
  const ShellCase& c = GetParam();
  if (getuid() != 0 || !QXGIF_ROOT_TESTS) {
    GTEST_SKIP() << "planting another user's files, and writing as another user, needs root, and "
                    "the build to allow it";
  }
  if (c.writer != 0 && !OtherUsersReachTheScratchFolder()) {
    GTEST_SKIP() << "other users cannot reach the scratch folder: TMPDIR is closed to them";
  }
  fs::copy_file(GIFDIB_SAMPLE, in_ / "sample.gif");
  std::optional<ProtectionSet> protection;
  if (c.protection != nullptr) protection.emplace(c.protection);
  if (c.planted == S_IFIFO && !protection->On()) {
    GTEST_SKIP() << "fs." << c.protection << " is off here: the shell would wait for a reader";
  }
  Plant();
  const Outcome shell = ThroughTheShell();
  Plant();
  const Outcome gifdib = ThroughGifdib();
  protection.reset();
  EXPECT_EQ(gifdib, shell);
}

INSTANTIATE_TEST_SUITE_P(
    Protections, ShellComparisonTest,
    testing::Values(
        ShellCase{"LinkOfAnotherUserToRootsFile", "protected_symlinks", S_IFLNK, kNobody, 0, 01777},
        ShellCase{"LinkOfAnotherUserFollowedByNobody", "protected_symlinks", S_IFLNK, kAnotherUser,
                  kNobody, 01777},
        ShellCase{"FileOfAnotherUser", "protected_regular", S_IFREG, kNobody, 0, 01777},
        ShellCase{"FileOfAnotherUserWrittenByNobody", "protected_regular", S_IFREG, kAnotherUser,
                  kNobody, 01777},
        ShellCase{"FifoOfAnotherUser", "protected_fifos", S_IFIFO, kNobody, 0, 01777},
        // The file is writable, the folder not: there is no new file to be made, only this one.
        ShellCase{"WritableFileInAFolderTheUserCannotWrite", nullptr, S_IFREG, kNobody, kNobody,
                  0755}),
    giftest::CaseName<ShellCase>);

// Rewritten in place where the disk is full: the space is reserved before the old picture is
// touched, so the refusal leaves it whole, and the message says so. Nobody may write the file
// through its group but not give a new one root's ownership, so it is rewritten in place; the
// disk has room for half the picture, so a rewrite that truncates first, or a copy of the
// picture kept on that disk, runs out after the old picture is gone or before it is reserved.
TEST_F(GifdibTest, RewriteInPlaceOnAFullDiskLeavesTheOldFileWhole) {
  if (getuid() != 0 || !QXGIF_ROOT_TESTS) {
    GTEST_SKIP() << "a tmpfs of the test's own and another user need root, and the build to "
                    "allow it";
  }
  if (!OtherUsersReachTheScratchFolder()) {
    GTEST_SKIP() << "other users cannot reach the scratch folder: TMPDIR is closed to them";
  }
  const fs::path gif = in_ / "large.gif";
  ASSERT_TRUE(WriteGif(gif, MakePicture(1024, 1024, 256, -1)));
  chmod(gif.c_str(), 0644);
  const RunResult sized = Run({"convert", gif.string(), (out_ / "sized.png").string()});
  ASSERT_EQ(sized.exitCode, 0) << sized.err;
  const uintmax_t pictureSize = fs::file_size(out_ / "sized.png");
  const fs::path small = root_ / "small";
  fs::create_directory(small);
  CopiedGifdib();
  const PrivateMounts disk(small, "size=" + std::to_string(4 * pictureSize));
  if (!disk.refusal.empty()) {
    GTEST_SKIP() << disk.refusal;
  }
  chmod(small.c_str(), 0777);
  const fs::path picture = small / "picture.png";
  std::ofstream(picture) << "an older file";
  ASSERT_EQ(chown(picture.c_str(), 0, kNobody), 0);
  chmod(picture.c_str(), 0664);
  struct statvfs space {};
  ASSERT_EQ(statvfs(small.c_str(), &space), 0);
  const uintmax_t room = pictureSize / 2;
  std::ofstream(small / "filler") << std::string(space.f_bavail * space.f_frsize - room, 'f');
  const RunResult run = Run({"convert", gif.string(), picture.string()}, kNobody);
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "gifdib: cannot write " + PrintableName(picture.string()) +
                         ": No space left on device; the file is as it was\n");
  EXPECT_EQ(FileText(picture), "an older file");
  EXPECT_EQ(Listing(small), (std::set<std::string>{"filler", "picture.png"}));
}

// Where the shell's ">" writes the file, gifdib writes it too, and leaves nothing else: the folder
// the name is in may be read-only or full where the link's target is not, the target may be
// sparse far beyond the disk's size, and an append-only or immutable folder lets nothing be
// renamed over.
struct ShellWritesCase {
  const char* name;
  const char* disk;     // the options of a tmpfs of the test's own; nullptr for none
  bool diskOnOut;       // the tmpfs is {out}, where the name is; else {elsewhere}
  bool link;            // {out}/picture.png links to {elsewhere}/real.png; else it is the file
  uint64_t sparseSize;  // of the old file, all of it a hole; 0: "an older file"
  bool readOnly;        // the tmpfs is made read-only once set up
  bool full;            // the tmpfs is filled once set up
  int folderFlags;      // added to {out}'s own once set up
};

// Adds `flags` to a folder's own for as long as it lives, where its file system keeps them (and
// the test may: as root), and puts them back, so that the folder can be removed.
struct FolderFlagsAdded {
  FolderFlagsAdded(const fs::path& folder, int flags)
      : descriptor(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    InodeFlagsWord added;
    if (ioctl(descriptor, FS_IOC_GETFLAGS, &old) == 0) added.flags = old.flags | flags;
    set = added.flags != 0 && ioctl(descriptor, FS_IOC_SETFLAGS, &added) == 0;
  }
  ~FolderFlagsAdded() {
    if (set) ioctl(descriptor, FS_IOC_SETFLAGS, &old);
    if (descriptor != -1) close(descriptor);
  }
  FolderFlagsAdded(const FolderFlagsAdded&) = delete;
  FolderFlagsAdded& operator=(const FolderFlagsAdded&) = delete;
  int descriptor;
  InodeFlagsWord old;
  bool set = false;
};

class ShellWritesTest : public GifdibTest, public testing::WithParamInterface<ShellWritesCase> {};

TEST_P(ShellWritesTest, GifdibWritesToo) {
  const ShellWritesCase& c = GetParam();
  if (getuid() != 0 || !QXGIF_ROOT_TESTS) {
    GTEST_SKIP() << "a tmpfs of the test's own, and a folder's flags, need root";
  }
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directory(elsewhere);
  const fs::path diskFolder = c.diskOnOut ? out_ : elsewhere;
  std::optional<PrivateMounts> disk;
  if (c.disk != nullptr) {
    disk.emplace(diskFolder, c.disk);
    if (!disk->refusal.empty()) GTEST_SKIP() << disk->refusal;
  }
  const fs::path file = c.link ? elsewhere / "real.png" : out_ / "picture.png";
  std::ofstream(file) << (c.sparseSize == 0 ? "an older file" : "");
  if (c.sparseSize != 0) fs::resize_file(file, static_cast<uintmax_t>(c.sparseSize));
  if (c.link) fs::create_symlink(file, out_ / "picture.png");
  if (c.full) {
    std::ofstream filler(diskFolder / "filler");
    for (const std::string block(4096, 'f'); filler << block;) {
    }
  }
  const std::set<std::string> listing = Listing(out_);
  if (c.readOnly) {
    ASSERT_EQ(mount("none", diskFolder.c_str(), "none", MS_REMOUNT | MS_RDONLY, nullptr), 0);
  }
  std::optional<FolderFlagsAdded> flags;
  if (c.folderFlags != 0) {
    flags.emplace(out_, c.folderFlags);
    if (!flags->set) GTEST_SKIP() << "the scratch folder's file system keeps no such flags";
  }
  const RunResult run = Run({"convert", GIFDIB_SAMPLE, (out_ / "picture.png").string()});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  PngContents contents;
  EXPECT_TRUE(ReadPngFile(file, contents));
  EXPECT_EQ(contents.width, 160u);
  EXPECT_EQ(Listing(out_), listing);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShellWritesTest,
    testing::Values(ShellWritesCase{"LinkInAReadOnlyFolder", "size=1m", true, true, 0, true, false,
                                    0},
                    ShellWritesCase{"LinkInAFullFolder", "size=64k", true, true, 0, false, true, 0},
                    ShellWritesCase{"LinkToASparseFileOnASmallDisk", "size=1m", false, true,
                                    uint64_t{10} << 30, false, false, 0},
                    ShellWritesCase{"FileInAnAppendOnlyFolder", nullptr, false, false, 0, false,
                                    false, FS_APPEND_FL},
                    ShellWritesCase{"FileInAnImmutableFolder", nullptr, false, false, 0, false,
                                    false, FS_IMMUTABLE_FL}),
    giftest::CaseName<ShellWritesCase>);

// A FAT file system of 8 MiB in `folder`, through FUSE (fusefat), unmounted when it goes.
// `refusal` says why there is none, where the system has no FUSE or no such programs.
struct FatThroughFuse {
  explicit FatThroughFuse(const fs::path& folder) : mount(folder / "mounted") {
    const fs::path image = folder / "fat.img";
    fs::create_directory(mount);
    std::ofstream(image).close();
    fs::resize_file(image, 8 << 20);
    if (getuid() != 0 || !QXGIF_ROOT_TESTS || access("/dev/fuse", R_OK | W_OK) != 0) {
      refusal = "mounting through FUSE needs /dev/fuse and root, and the build to allow it";
    } else if (!ProgramSucceeds({"mkfs.vfat", image.c_str()}) ||
               !ProgramSucceeds({"fusefat", "-o", "rw+", image.c_str(), mount.c_str()})) {
      refusal = "no FAT through FUSE (scripts/install-deps installs dosfstools and fusefat)";
    } else {
      mounted = true;
    }
  }
  ~FatThroughFuse() {
    if (mounted) umount2(mount.c_str(), MNT_DETACH);
  }
  FatThroughFuse(const FatThroughFuse&) = delete;
  FatThroughFuse& operator=(const FatThroughFuse&) = delete;
  fs::path mount;
  bool mounted = false;
  std::string refusal;
};

// A file system that keeps no modes or owners (FAT through FUSE answers ENOSYS) takes a new file
// and a replace, as it takes a shell's ">"; the file has the mode that it shows for all.
TEST_F(GifdibTest, FileSystemWithoutModesTakesNewFilesAndReplaces) {
  const FatThroughFuse fat(root_);
  if (!fat.mounted) GTEST_SKIP() << fat.refusal;
  const fs::path picture = fat.mount / "picture.png";
  for (const char* write : {"new", "replacing"}) {
    const RunResult run = Run({"convert", GIFDIB_SAMPLE, picture.string()});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, 0) << write << ": " << run.err;
    PngContents contents;
    EXPECT_TRUE(ReadPngFile(picture, contents)) << write;
    EXPECT_EQ(Listing(fat.mount), std::set<std::string>{"picture.png"}) << write;
  }
}

std::string AccessAcl(const fs::path& file) {
  std::array<char, 256> acl{};
  const ssize_t size = getxattr(file.c_str(), "system.posix_acl_access", acl.data(), acl.size());
  return size > 0 ? std::string(acl.data(), static_cast<size_t>(size)) : std::string();
}

// A new file would not have the old one's access ACL, so nobody, whom it denies what the mode
// allows, could read the new picture: such a file is rewritten in place, as the shell writes it.
TEST_F(GifdibTest, FileWithAnAccessAclKeepsIt) {
  const fs::path picture = out_ / "picture.png";
  std::ofstream(picture) << "an older file";
  chmod(picture.c_str(), 0644);
  const std::string entry = "u:" + std::to_string(kNobody) + ":---";
  const bool set = ProgramSucceeds({"setfacl", "-m", entry.c_str(), picture.c_str()});
  const std::string acl = AccessAcl(picture);
  if (!set || acl.empty()) {
    GTEST_SKIP() << "no setfacl (scripts/install-deps installs acl), or no ACLs on this disk";
  }
  const RunResult run = Run({"convert", GIFDIB_SAMPLE, picture.string()});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(AccessAcl(picture), acl);
  PngContents contents;
  EXPECT_TRUE(ReadPngFile(picture, contents));
  EXPECT_EQ(contents.width, 160u);
}

// A folder's default ACL gives a new file an access ACL: the file that replaces one without an
// ACL has none either, only the old file's mode, so nobody, whom the old one kept out, stays out.
TEST_F(GifdibTest, ReplaceInAFolderWithADefaultAclKeepsTheOldRights) {
  const fs::path picture = out_ / "picture.png";
  std::ofstream(picture) << "an older file";
  chmod(picture.c_str(), 0640);
  const std::string entry = "u:" + std::to_string(kNobody) + ":rw";
  if (!ProgramSucceeds({"setfacl", "-d", "-m", entry.c_str(), out_.c_str()})) {
    GTEST_SKIP() << "no setfacl (scripts/install-deps installs acl), or no ACLs on this disk";
  }
  const RunResult run = Run({"convert", GIFDIB_SAMPLE, picture.string()});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(AccessAcl(picture), "");
  struct stat status {};
  ASSERT_EQ(stat(picture.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  PngContents contents;
  EXPECT_TRUE(ReadPngFile(picture, contents));
}

// A file bound over the output's name (a mount) cannot be renamed over: it is rewritten in
// place, as the shell writes it.
TEST_F(GifdibTest, FileBoundOverTheNameIsRewrittenInPlace) {
  if (getuid() != 0 || !QXGIF_ROOT_TESTS) {
    GTEST_SKIP() << "a mount namespace of the test's own needs root, and the build to allow it";
  }
  const fs::path bound = root_ / "bound.png";
  std::ofstream(bound) << "an older file";
  const fs::path picture = out_ / "picture.png";
  std::ofstream(picture) << "the file under the mount";
  const PrivateMounts mount(picture, bound.string(), "bind");
  if (!mount.refusal.empty()) GTEST_SKIP() << mount.refusal;
  const RunResult run = Run({"convert", GIFDIB_SAMPLE, picture.string()});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  PngContents contents;
  EXPECT_TRUE(ReadPngFile(bound, contents));
  EXPECT_EQ(Listing(out_), std::set<std::string>{"picture.png"});
}

// A file another process holds a read lease on is opened as the shell opens it: the open waits
// while the kernel asks the holder to give the lease up, here at once.
TEST_F(GifdibTest, FileUnderALeaseIsWrittenOnceTheLeaseIsGivenUp) {
  const fs::path picture = out_ / "picture.png";
  std::ofstream(picture) << "an older file";
  // The kernel's request is a SIGIO, which would end the test.
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGIO, &ignore, &previous);
  const int leased = open(picture.c_str(), O_RDONLY | O_CLOEXEC);
  if (fcntl(leased, F_SETLEASE, F_RDLCK) != 0) {
    close(leased);
    sigaction(SIGIO, &previous, nullptr);
    GTEST_SKIP() << "no lease here: " << std::generic_category().message(errno);
  }
  const pid_t gifdib = Start({"convert", GIFDIB_SAMPLE, picture.string()});
  // While gifdib runs, until the lease is asked for: F_GETLEASE then answers what it is to become.
  while (fcntl(leased, F_GETLEASE) == F_RDLCK && !HasEnded(gifdib)) poll(nullptr, 0, 10);
  close(leased);
  const RunResult run = Finish(gifdib);
  sigaction(SIGIO, &previous, nullptr);
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  PngContents contents;
  EXPECT_TRUE(ReadPngFile(picture, contents));
}

// In a user namespace that maps root alone, no file can be given the owner and group of another
// user's file (EINVAL), as no file can be given away (EPERM) elsewhere: the file, which all may
// write, is rewritten in place, as the shell writes it.
TEST_F(GifdibTest, FileOfAnOwnerTheUserNamespaceDoesNotMapIsRewrittenInPlace) {
  if (getuid() != 0 || !QXGIF_ROOT_TESTS) {
    GTEST_SKIP() << "giving a file to another user needs root, and the build to allow it";
  }
  const fs::path picture = out_ / "picture.png";
  std::ofstream(picture) << "an older file";
  ASSERT_EQ(chown(picture.c_str(), kAnotherUser, kAnotherUser), 0);
  chmod(picture.c_str(), 0666);
  constexpr int kNoNamespace = 77;
  const pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWUSER) != 0) _exit(kNoNamespace);
    for (const auto& [file, text] :
         {std::pair{"setgroups", "deny"}, {"uid_map", "0 0 1"}, {"gid_map", "0 0 1"}}) {
      if (!(std::ofstream(std::string("/proc/self/") + file) << text << std::flush)) {
        _exit(kNoNamespace);
      }
    }
    const RunResult run = Run({"convert", GIFDIB_SAMPLE, picture.string()});
    _exit(run.exited ? run.exitCode : 126);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoNamespace) {
    GTEST_SKIP() << (kUnderEmulator ? "qemu-user runs threads of its own, and a process of several "
                                      "threads makes no user namespace (EINVAL)"
                                    : "no user namespace of the test's own");
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << FileText(ErrPath());
  PngContents contents;
  EXPECT_TRUE(ReadPngFile(picture, contents));
  EXPECT_EQ(Listing(out_), std::set<std::string>{"picture.png"});
}

// ---- Output files tried directly ----

// The linker's --wrap hands this program's calls of fclose, renameat, openat, fchmod and
// fsetxattr to the functions below, so that a test can make a close fail, a signal come, another
// process take a name, or a file system refuse, where it wants. They are visible to the
// sanitizers' runtime, which also calls them.
std::atomic<bool> gFailNextClose{false};
std::atomic<int> gSignalBeforeRename{0};
std::atomic<bool> gNoUnnamedFiles{false};    // O_TMPFILE refused, as by FAT or an old kernel
std::atomic<int> gNextChmodFailure{0};       // the errno the next fchmod fails with
std::atomic<bool> gRefuseAttributes{false};  // fsetxattr refused
// ftruncate only shrinks, refusing the same or a larger size, as FAT through FUSE does.
std::atomic<bool> gTruncateOnlyShrinks{false};
// What another process does to the name the next creating openat opens, just before it.
enum class BeforeCreate { kNothing, kPlantFile, kSwapForLink };
std::atomic<BeforeCreate> gBeforeNextCreate{BeforeCreate::kNothing};
std::string gPlantedName;  // the file planted, "planted" inside
std::string gLinkTarget;   // where the link put in the name's place leads

extern "C" {
int __real_fclose(std::FILE* stream);  // NOLINT(bugprone-reserved-identifier)
// NOLINTNEXTLINE(bugprone-reserved-identifier)
int __real_renameat(int fromFolder, const char* from, int toFolder, const char* to);
int __real_openat(int folder, const char* name, int flags,
                  ...);                          // NOLINT(bugprone-reserved-identifier)
int __real_fchmod(int descriptor, mode_t mode);  // NOLINT(bugprone-reserved-identifier)
// NOLINTNEXTLINE(bugprone-reserved-identifier)
int __real_fsetxattr(int descriptor, const char* name, const void* value, size_t size, int flags);

// What a file system or another process does before openat `flags` `name` in `folder`: false
// for a refusal, with errno set.
bool BeforeOpening(int folder, const char* name, int flags) {
  if ((flags & O_TMPFILE) == O_TMPFILE && gNoUnnamedFiles) {
    errno = EOPNOTSUPP;
    return false;
  }
  const BeforeCreate before = (flags & O_CREAT) != 0
                                  ? gBeforeNextCreate.exchange(BeforeCreate::kNothing)
                                  : BeforeCreate::kNothing;
  if (before == BeforeCreate::kPlantFile) {
    gPlantedName = name;
    const int planted = __real_openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (planted != -1 && write(planted, "planted", 7) == 7) close(planted);
  } else if (before == BeforeCreate::kSwapForLink) {
    unlinkat(folder, name, 0);
    symlinkat(gLinkTarget.c_str(), folder, name);
  }
  return true;
}

// Where the headers make openat openat64 (large file offsets), the code calls that.
#define QXGIF_WRAP_OPENAT(function)                                                          \
  int __real_##function(int folder, const char* name, int flags, ...);                       \
  __attribute__((visibility("default"))) int __wrap_##function(int folder, const char* name, \
                                                               int flags, ...) {             \
    mode_t mode = 0;                                                                         \
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {                        \
      va_list arguments;                                                                     \
      va_start(arguments, flags);                                                            \
      mode = va_arg(arguments, mode_t);                                                      \
      va_end(arguments);                                                                     \
    }                                                                                        \
    if (!BeforeOpening(folder, name, flags)) return -1;                                      \
    return __real_##function(folder, name, flags, mode);                                     \
  }
// The analyzer loses the macro's va_start.
QXGIF_WRAP_OPENAT(openat)    // NOLINT(clang-analyzer-valist.Uninitialized)
QXGIF_WRAP_OPENAT(openat64)  // NOLINT(clang-analyzer-valist.Uninitialized)

// Where the headers make ftruncate ftruncate64 (large file offsets), the code calls that.
#define QXGIF_WRAP_FTRUNCATE(function)                                                         \
  int __real_##function(int descriptor, off_t length);                                         \
  __attribute__((visibility("default"))) int __wrap_##function(int descriptor, off_t length) { \
    struct stat status {};                                                                     \
    if (gTruncateOnlyShrinks && fstat(descriptor, &status) == 0 && length >= status.st_size) { \
      errno = EPERM;                                                                           \
      return -1;                                                                               \
    }                                                                                          \
    return __real_##function(descriptor, length);                                              \
  }
QXGIF_WRAP_FTRUNCATE(ftruncate)
QXGIF_WRAP_FTRUNCATE(ftruncate64)

__attribute__((visibility("default"))) int __wrap_fchmod(  // NOLINT(bugprone-reserved-identifier)
    int descriptor, mode_t mode) {
  if (const int failure = gNextChmodFailure.exchange(0); failure != 0) {
    errno = failure;
    return -1;
  }
  return __real_fchmod(descriptor, mode);
}

__attribute__((visibility("default"))) int
__wrap_fsetxattr(  // NOLINT(bugprone-reserved-identifier)
    int descriptor, const char* name, const void* value, size_t size, int flags) {
  if (gRefuseAttributes) {
    errno = EPERM;
    return -1;
  }
  return __real_fsetxattr(descriptor, name, value, size, flags);
}

__attribute__((visibility("default"))) int __wrap_fclose(  // NOLINT(bugprone-reserved-identifier)
    std::FILE* stream) {
  const int result = __real_fclose(stream);
  if (!gFailNextClose.exchange(false)) return result;
  errno = EIO;
  return EOF;
}

__attribute__((visibility("default"))) int __wrap_renameat(  // NOLINT(bugprone-reserved-identifier)
    int fromFolder, const char* from, int toFolder, const char* to) {
  if (const int signal = gSignalBeforeRename.exchange(0); signal != 0) raise(signal);
  return __real_renameat(fromFolder, from, toFolder, to);
}
}

// Gives `signal` the action `action` in this process and lets it through: whoever started the
// tests may have handed down another (nohup and a script's background jobs ignore SIGINT and
// SIGHUP) or a mask that blocks it, and the tests of what a signal does need their own.
void ReceiveSignalWith(int signal, void (*action)(int)) {
  std::signal(signal, action);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

class OutputFileTest : public GifdibTest {
 protected:
  // Starts {out}/picture.png, over an older file when `replaces`, and writes to it.
  OutputFile Started(bool replaces) const {
    if (replaces) std::ofstream(Target()) << "an older file";
    OutputFile file;
    std::string error;
    EXPECT_TRUE(StartOutputFile(Target().string(), file, error)) << error;
    if (file.stream != nullptr) std::fputs("the new file", file.stream);
    return file;
  }
  fs::path Target() const { return out_ / "picture.png"; }
};

// Once the complete file has its name, a close that fails changes nothing on disk, and the
// result says the file is there.
TEST_F(OutputFileTest, CloseFailingAfterTheNameIsGivenStillSucceeds) {
  for (const bool replaces : {false, true}) {
    SCOPED_TRACE(replaces ? "replacing a file" : "a new file");
    OutputFile file = Started(replaces);
    ASSERT_NE(file.stream, nullptr);
    gFailNextClose = true;
    std::string error;
    EXPECT_TRUE(FinishOutputFile(file, error)) << error;
    EXPECT_FALSE(gFailNextClose) << "the stream was not closed";
    EXPECT_EQ(FileText(Target()), "the new file");
    EXPECT_EQ(Listing(out_), std::set<std::string>{"picture.png"});
  }
}

// The folder is held from the start: another user who swaps it for a link to a folder of root's
// while the picture is written, here at a pause the test makes, leaves that folder alone, and
// the picture goes where the folder first opened now is.
TEST_F(OutputFileTest, FolderSwappedForALinkMeanwhileIsNotFollowed) {
  const fs::path theirs = root_ / "theirs";
  const fs::path roots = root_ / "roots";
  fs::create_directories(theirs / "out");
  fs::create_directory(roots);
  std::ofstream(roots / "picture.png") << "root's own file";
  std::ofstream(theirs / "out" / "picture.png") << "an older file";
  const bool asNobody = getuid() == 0 && QXGIF_ROOT_TESTS && OtherUsersReachTheScratchFolder();
  for (const fs::path& path : {theirs, theirs / "out", theirs / "out" / "picture.png"}) {
    ASSERT_TRUE(!asNobody || chown(path.c_str(), kNobody, kNobody) == 0) << path;
  }
  OutputFile file;
  std::string error;
  ASSERT_TRUE(StartOutputFile((theirs / "out" / "picture.png").string(), file, error)) << error;
  std::fputs("the new file", file.stream);
  std::fflush(nullptr);  // or the child could write what is buffered once more
  const pid_t swapper = fork();
  if (swapper == 0) {
    if (asNobody && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
      _exit(1);
    }
    const bool swapped = rename((theirs / "out").c_str(), (theirs / "moved").c_str()) == 0 &&
                         symlink(roots.c_str(), (theirs / "out").c_str()) == 0;
    _exit(swapped ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(swapper, &status, 0), swapper);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "not swapped";
  EXPECT_TRUE(FinishOutputFile(file, error)) << error;
  EXPECT_EQ(FileText(roots / "picture.png"), "root's own file");
  EXPECT_EQ(FileText(theirs / "moved" / "picture.png"), "the new file");
  EXPECT_EQ(Listing(roots), std::set<std::string>{"picture.png"});
}

class HeldSignalTest : public OutputFileTest, public testing::WithParamInterface<int> {};

// A cleanup signal that comes between the temporary name and the rename over the older file
// waits for the rename: the folder then holds the new file under its name and nothing else.
TEST_P(HeldSignalTest, SignalBeforeTheRenameLeavesTheNewFileInPlace) {
  auto finishWithSignal = [&] {
    ReceiveSignalWith(GetParam(), SIG_DFL);
    OutputFile file = Started(true);
    gSignalBeforeRename = GetParam();
    std::string error;
    FinishOutputFile(file, error);
    std::_Exit(gSignalBeforeRename == 0 ? 0 : 1);
  };
  EXPECT_EXIT(finishWithSignal(), testing::KilledBySignal(GetParam()), "");
  EXPECT_EQ(FileText(Target()), "the new file");
  EXPECT_EQ(Listing(out_), std::set<std::string>{"picture.png"});
}

INSTANTIATE_TEST_SUITE_P(Signals, HeldSignalTest, testing::Values(SIGINT, SIGTERM, SIGHUP));

class NamedTemporaryTest : public GifdibTest, public testing::WithParamInterface<int> {
 protected:
  // Makes the stand-in in {out}, then sends the signal; ends the process if it cannot.
  void MakeThenSignal() const {
    OutputFile file;
    const int folder = open(out_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (CreateNamedTemporary(folder, file) == -1) std::_Exit(1);
    if (!fs::exists(out_ / file.temporary) || !file.temporary.starts_with(".gifdib-")) {
      std::_Exit(2);
    }
    raise(GetParam());
  }
};

// Where a file system has no files without a name, the stand-in's name goes with the usual
// signals that end a program.
TEST_P(NamedTemporaryTest, IsRemovedWhenTheSignalComes) {
  auto defaultThenSignal = [&] {
    ReceiveSignalWith(GetParam(), SIG_DFL);
    MakeThenSignal();
  };
  EXPECT_EXIT(defaultThenSignal(), testing::KilledBySignal(GetParam()), "");
  EXPECT_EQ(Listing(out_), std::set<std::string>{});
}

// A signal that whoever started gifdib ignores (nohup, a background job) stays ignored: it ends
// nothing, and the stand-in stays for the picture to be finished in.
TEST_P(NamedTemporaryTest, SignalIgnoredFromTheStartStaysIgnored) {
  auto ignoreThenSignal = [&] {
    ReceiveSignalWith(GetParam(), SIG_IGN);
    MakeThenSignal();
    std::_Exit(Listing(out_).size() == 1 ? 0 : 3);
  };
  EXPECT_EXIT(ignoreThenSignal(), testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, NamedTemporaryTest, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const testing::TestParamInfo<int>& signal) {
                           return std::string(sigabbrev_np(signal.param));
                         });

// The temporary name is made only where nothing has it: a file that another process put there
// between the choice of the name and its creation is left to it, and another name is taken.
TEST_F(OutputFileTest, NamedTemporaryLeavesANameTakenMeanwhile) {
  OutputFile file;
  file.folder = open(out_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  gBeforeNextCreate = BeforeCreate::kPlantFile;
  const int descriptor = CreateNamedTemporary(file.folder, file);
  EXPECT_NE(descriptor, -1);
  EXPECT_NE(file.temporary, gPlantedName);
  EXPECT_EQ(FileText(out_ / gPlantedName), "planted");
  if (descriptor != -1) close(descriptor);
  AbandonOutputFile(file);
  EXPECT_EQ(Listing(out_), std::set<std::string>{gPlantedName});
}

// A name that was free at the start and is taken by the end is left to the file that took it,
// whether the picture has no name until then or waits under a temporary one (file systems
// without unnamed files).
TEST_F(OutputFileTest, NameTakenMeanwhileIsLeftToItsFile) {
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "an unnamed file" : "a temporary name");
    gNoUnnamedFiles = !unnamed;
    OutputFile file = Started(false);
    gNoUnnamedFiles = false;
    ASSERT_NE(file.stream, nullptr);
    EXPECT_EQ(file.temporary.empty(), unnamed);
    std::ofstream(Target()) << "taken meanwhile";
    std::string error;
    EXPECT_FALSE(FinishOutputFile(file, error));
    EXPECT_EQ(error, "File exists");
    EXPECT_EQ(FileText(Target()), "taken meanwhile");
    EXPECT_EQ(Listing(out_), std::set<std::string>{"picture.png"});
    fs::remove(Target());
  }
}

// A regular file swapped for a link between the look at the name and its opening is not
// replaced: the kernel opened what the link leads to, which is rewritten in place, and the link
// stays.
TEST_F(OutputFileTest, FileSwappedForALinkBeforeTheOpenIsNotReplaced) {
  std::ofstream(Target()) << "an older file";
  const fs::path elsewhere = root_ / "elsewhere.png";
  std::ofstream(elsewhere) << "another file";
  gLinkTarget = elsewhere.string();
  gBeforeNextCreate = BeforeCreate::kSwapForLink;
  OutputFile file;
  std::string error;
  ASSERT_TRUE(StartOutputFile(Target().string(), file, error)) << error;
  EXPECT_EQ(file.placement, OutputPlacement::kRewritten);
  std::fputs("the new file", file.stream);
  EXPECT_TRUE(FinishOutputFile(file, error)) << error;
  EXPECT_TRUE(fs::is_symlink(Target()));
  EXPECT_EQ(FileText(elsewhere), "the new file");
}

// A file system that keeps no modes (FAT through FUSE answers ENOSYS; others EPERM or
// EOPNOTSUPP) fails no new file and no replace, as it fails no shell's ">"; other errors still
// fail, leaving nothing.
TEST_F(OutputFileTest, ModeTheFileSystemCannotSetFailsNothing) {
  for (const int failure : {ENOSYS, EPERM, EOPNOTSUPP, EIO}) {
    for (const bool replaces : {false, true}) {
      SCOPED_TRACE(std::string(strerrorname_np(failure)) + (replaces ? ", replacing" : ", new"));
      if (replaces) std::ofstream(Target()) << "an older file";
      gNextChmodFailure = failure;
      OutputFile file;
      std::string error;
      const bool started = StartOutputFile(Target().string(), file, error);
      EXPECT_EQ(gNextChmodFailure, 0) << "no mode was set";
      gNextChmodFailure = 0;
      EXPECT_EQ(started, failure != EIO) << error;
      if (started) {
        std::fputs("the new file", file.stream);
        EXPECT_TRUE(FinishOutputFile(file, error)) << error;
        EXPECT_EQ(FileText(Target()), "the new file");
      } else {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread runs in the test
        EXPECT_EQ(error, std::strerror(EIO));
      }
      EXPECT_EQ(Listing(out_), replaces || started ? std::set<std::string>{"picture.png"}
                                                   : std::set<std::string>{});
      fs::remove(Target());
    }
  }
}

// A file system whose truncate only shrinks takes a rewrite in place as it takes the shell's
// ">": over an old file shorter than the new one, as long, and longer.
TEST_F(OutputFileTest, RewriteInPlaceCutsOnlyALongerFile) {
  const fs::path real = out_ / "real.png";
  fs::create_symlink(real, Target());
  for (const std::string old : {"old", "the old file", "a longer older file"}) {
    SCOPED_TRACE(old);
    std::ofstream(real) << old;
    OutputFile file;
    std::string error;
    ASSERT_TRUE(StartOutputFile(Target().string(), file, error)) << error;
    EXPECT_EQ(file.placement, OutputPlacement::kRewritten);
    std::fputs("the new file", file.stream);
    gTruncateOnlyShrinks = true;
    const bool finished = FinishOutputFile(file, error);
    gTruncateOnlyShrinks = false;
    EXPECT_TRUE(finished) << error;
    EXPECT_EQ(FileText(real), "the new file");
  }
}

// Where the new file cannot be given the old one's extended attributes, the old one is rewritten
// in place, so they stay, as for an access ACL.
TEST_F(OutputFileTest, AttributesThatCannotBeCarriedLeadToARewriteInPlace) {
  std::ofstream(Target()) << "an older file";
  if (setxattr(Target().c_str(), "user.origin", "camera", 6, 0) != 0) {
    GTEST_SKIP() << "no user. attributes here: " << std::generic_category().message(errno);
  }
  gRefuseAttributes = true;
  OutputFile file;
  std::string error;
  const bool started = StartOutputFile(Target().string(), file, error);
  gRefuseAttributes = false;
  ASSERT_TRUE(started) << error;
  EXPECT_EQ(file.placement, OutputPlacement::kRewritten);
  std::fputs("the new file", file.stream);
  EXPECT_TRUE(FinishOutputFile(file, error)) << error;
  EXPECT_EQ(FileText(Target()), "the new file");
  std::array<char, 16> origin{};
  EXPECT_EQ(getxattr(Target().c_str(), "user.origin", origin.data(), origin.size()), 6);
  EXPECT_STREQ(origin.data(), "camera");
}

// File capabilities are not carried to the new file, not even until its first write, when the
// kernel would take them away: an old file's capabilities are no new program's.
TEST_F(OutputFileTest, FileCapabilitiesAreNotCarried) {
  if (getuid() != 0 || !QXGIF_ROOT_TESTS) {
    GTEST_SKIP() << "setting file capabilities needs root, and the build to allow it";
  }
  std::ofstream(Target()) << "an older file";
  // Version 2 capabilities: CAP_NET_RAW permitted, nothing inherited; five little-endian words,
  // as the kernel reads them on every architecture.
  constexpr std::array<uint8_t, 20> kCapabilities{0, 0, 0, 2, 0, 0x20};
  if (setxattr(Target().c_str(), "security.capability", kCapabilities.data(), sizeof kCapabilities,
               0) != 0 ||
      setxattr(Target().c_str(), "user.origin", "camera", 6, 0) != 0) {
    GTEST_SKIP() << "no file capabilities or user. attributes on the scratch folder's file system";
  }
  OutputFile file;
  std::string error;
  ASSERT_TRUE(StartOutputFile(Target().string(), file, error)) << error;
  EXPECT_EQ(file.placement, OutputPlacement::kLinked);
  const int made = fileno(file.stream);
  EXPECT_EQ(fgetxattr(made, "user.origin", nullptr, 0), 6) << "no attributes carried";
  EXPECT_EQ(fgetxattr(made, "security.capability", nullptr, 0), -1);
  EXPECT_EQ(errno, ENODATA);
  AbandonOutputFile(file);
}

// A folder on a tmpfs of its own in /dev/shm, removed with what is in it.
struct FolderInMemory {
  FolderInMemory() {
    std::array<char, 32> name{"/dev/shm/gifdib-test-XXXXXX"};
    struct statfs system {};
    if (statfs("/dev/shm", &system) == 0 && system.f_type == TMPFS_MAGIC &&
        mkdtemp(name.data()) != nullptr) {
      path = name.data();
    }
  }
  ~FolderInMemory() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
  FolderInMemory(const FolderInMemory&) = delete;
  FolderInMemory& operator=(const FolderInMemory&) = delete;
  fs::path path;
};

// What TMPDIR names.
enum class TemporaryFolder { kOnADisk, kInMemory, kMissing, kAFile };

// Where the rewritten file is: an overlay whose upper layer is in memory is told by nothing but
// its mount options.
enum class FileFolder { kOnADisk, kInMemory, kOverlayInMemory };

struct PictureCopyCase {
  const char* name;
  FileFolder file;
  TemporaryFolder temporary;
};

class PictureCopyTest : public OutputFileTest,
                        public testing::WithParamInterface<PictureCopyCase> {};

// The picture for a rewrite in place waits in a file without a name that the kernel can write
// back to a disk, so it does not sit in memory beside the bitmap: in the rewritten file's own
// folder where that is on a disk, else in TMPDIR, else in /tmp (also where TMPDIR is missing or
// not a folder), a disk before an overlay; in a memfd only where none is. Between two file
// systems the copy into place goes through a buffer.
TEST_P(PictureCopyTest, WaitsOnADiskWhereThereIsOne) {
  const PictureCopyCase& c = GetParam();
  struct statfs system {};
  if (statfs(root_.c_str(), &system) != 0 || system.f_type == TMPFS_MAGIC) {
    GTEST_SKIP() << "the scratch folder is not on a disk";
  }
  const FolderInMemory memory;
  if (memory.path.empty()) GTEST_SKIP() << "no tmpfs at /dev/shm to make a folder in";
  const fs::path disk = root_ / "disk";
  fs::create_directory(disk);
  const fs::path overlay = root_ / "overlay";
  std::optional<PrivateMounts> overlayMount;
  if (c.file == FileFolder::kOverlayInMemory) {
    if (getuid() != 0 || !QXGIF_ROOT_TESTS) {
      GTEST_SKIP() << "an overlay in a mount namespace of the test's own needs root, and the "
                      "build to allow it";
    }
    for (const fs::path& folder :
         {overlay, root_ / "lower", memory.path / "upper", memory.path / "work"}) {
      fs::create_directory(folder);
    }
    overlayMount.emplace(overlay,
                         "lowerdir=" + (root_ / "lower").string() +
                             ",upperdir=" + (memory.path / "upper").string() +
                             ",workdir=" + (memory.path / "work").string(),
                         "overlay");
    if (!overlayMount->refusal.empty()) GTEST_SKIP() << overlayMount->refusal;
  }
  const std::map<FileFolder, fs::path> fileFolders{{FileFolder::kOnADisk, disk},
                                                   {FileFolder::kInMemory, memory.path},
                                                   {FileFolder::kOverlayInMemory, overlay}};
  const fs::path file = fileFolders.at(c.file) / "real.png";
  std::ofstream(file) << "an older file";
  fs::create_symlink(file, Target());
  const char* temporaryFolder = std::getenv("TMPDIR");
  const std::optional<std::string> oldTemporaryFolder =
      temporaryFolder != nullptr ? std::optional<std::string>(temporaryFolder) : std::nullopt;
  const fs::path notAFolder = disk / "a-file";
  std::ofstream(notAFolder) << "not a folder";
  const std::map<TemporaryFolder, fs::path> temporaryFolders{
      {TemporaryFolder::kOnADisk, disk},
      {TemporaryFolder::kInMemory, memory.path},
      {TemporaryFolder::kMissing, disk / "missing"},
      {TemporaryFolder::kAFile, notAFolder}};
  // The environment is changed while no other thread of the test runs.
  setenv("TMPDIR", temporaryFolders.at(c.temporary).c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  OutputFile picture;
  std::string error;
  const bool started = StartOutputFile(Target().string(), picture, error);
  if (oldTemporaryFolder) {
    setenv("TMPDIR", oldTemporaryFolder->c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  } else {
    unsetenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe)
  }
  ASSERT_TRUE(started) << error;
  EXPECT_EQ(picture.placement, OutputPlacement::kRewritten);
  const int copy = fileno(picture.stream);
  ASSERT_EQ(fstatfs(copy, &system), 0);
  const bool inMemory = system.f_type == TMPFS_MAGIC || system.f_type == OVERLAYFS_SUPER_MAGIC;
  struct statfs temporarySystem {};
  const bool temporaryOnDisk =
      statfs("/tmp", &temporarySystem) == 0 && temporarySystem.f_type != TMPFS_MAGIC;
  EXPECT_EQ(inMemory, c.file != FileFolder::kOnADisk && c.temporary != TemporaryFolder::kOnADisk &&
                          !temporaryOnDisk);
  struct stat status {};
  ASSERT_EQ(fstat(copy, &status), 0);
  EXPECT_EQ(status.st_nlink, 0u) << "the copy has a name";
  std::fputs("the new file", picture.stream);
  EXPECT_TRUE(FinishOutputFile(picture, error)) << error;
  EXPECT_EQ(FileText(file), "the new file");
  const std::map<FileFolder, std::set<std::string>> inMemoryFolder{
      {FileFolder::kOnADisk, {}},
      {FileFolder::kInMemory, {"real.png"}},
      {FileFolder::kOverlayInMemory, {"upper", "work"}}};
  EXPECT_EQ(Listing(memory.path), inMemoryFolder.at(c.file)) << "left behind in memory";
  std::set<std::string> onDisk{"a-file"};
  if (c.file == FileFolder::kOnADisk) onDisk.insert("real.png");
  EXPECT_EQ(Listing(disk), onDisk) << "left behind on the disk";
}

INSTANTIATE_TEST_SUITE_P(
    Places, PictureCopyTest,
    testing::Values(
        PictureCopyCase{"FileOnADisk", FileFolder::kOnADisk, TemporaryFolder::kInMemory},
        PictureCopyCase{"TemporaryFolderOnADisk", FileFolder::kInMemory, TemporaryFolder::kOnADisk},
        PictureCopyCase{"BothOnADisk", FileFolder::kOnADisk, TemporaryFolder::kOnADisk},
        PictureCopyCase{"NeitherOnADisk", FileFolder::kInMemory, TemporaryFolder::kInMemory},
        PictureCopyCase{"TemporaryFolderMissing", FileFolder::kInMemory, TemporaryFolder::kMissing},
        PictureCopyCase{"TemporaryFolderAFile", FileFolder::kInMemory, TemporaryFolder::kAFile},
        PictureCopyCase{"FileOnAnOverlayInMemory", FileFolder::kOverlayInMemory,
                        TemporaryFolder::kOnADisk}),
    giftest::CaseName<PictureCopyCase>);

}  // namespace
