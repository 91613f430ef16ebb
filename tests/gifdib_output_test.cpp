// gifdib's output files: how each kind of name is written, as a shell's ">" would write it,
// what a failure, a kill or a signal leaves, and what the kernel's protections of shared folders
// refuse. gifdib runs as a subprocess; its output files are also tried directly, with the
// linker's --wrap putting a failing fclose after the rename and a signal before it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fixtures.h"
#include "support/gifdib_runs.h"
#include "tools/gifdib/output_file.h"

namespace {

namespace fs = std::filesystem;
using giftest::FileText;
using giftest::GifdibTest;
using giftest::kNobody;
using giftest::Listing;
using giftest::MakePicture;
using giftest::PngContents;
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
  std::string Fill(std::string text) const {
    for (const auto& [name, value] : {std::pair{"{in}", in_.string()}, {"{out}", out_.string()}}) {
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
  EXPECT_EQ(run.out + run.err, Fill(c.printed));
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
// whose target is missing makes that target.
TEST_F(GifdibTest, OutputThroughASymbolicLinkWritesItsTarget) {
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directory(elsewhere);
  std::ofstream(elsewhere / "real.png") << "an older file";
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

// ---- Output files tried directly ----

// The linker's --wrap hands this program's calls of fclose and rename to the functions below,
// so that a test can make a close fail, or a signal come, where it wants. They are visible to the
// sanitizers' runtime, which also calls them.
std::atomic<bool> gFailNextClose{false};
std::atomic<int> gSignalBeforeRename{0};

extern "C" {
int __real_fclose(std::FILE* stream);  // NOLINT(bugprone-reserved-identifier)
// NOLINTNEXTLINE(bugprone-reserved-identifier)
int __real_renameat(int fromFolder, const char* from, int toFolder, const char* to);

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

class HeldSignalTest : public OutputFileTest, public testing::WithParamInterface<int> {};

// A cleanup signal that comes between the temporary name and the rename over the older file
// waits for the rename: the folder then holds the new file under its name and nothing else.
TEST_P(HeldSignalTest, SignalBeforeTheRenameLeavesTheNewFileInPlace) {
  auto finishWithSignal = [&] {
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

class NamedTemporaryTest : public GifdibTest, public testing::WithParamInterface<int> {};

// Where a file system has no files without a name, the stand-in's name goes with the usual
// signals that end a program.
TEST_P(NamedTemporaryTest, IsRemovedWhenTheSignalComes) {
  auto makeThenSignal = [&] {
    OutputFile file;
    const int folder = open(out_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (CreateNamedTemporary(folder, file) == -1) std::_Exit(1);
    if (!fs::exists(out_ / file.temporary) || !file.temporary.starts_with(".gifdib-")) {
      std::_Exit(2);
    }
    raise(GetParam());
  };
  EXPECT_EXIT(makeThenSignal(), testing::KilledBySignal(GetParam()), "");
  EXPECT_EQ(Listing(out_), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Signals, NamedTemporaryTest, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const testing::TestParamInfo<int>& signal) {
                           return std::string(sigabbrev_np(signal.param));
                         });

}  // namespace
