/*
 * Makes test pictures, writes them as GIFs, reads PNGs back through libpng, and runs gifdib as a
 * child process. Start forks the child with its output and error streams sent to files and returns
 * its process id; HasEnded looks at the child without reaping it, and Finish reaps it and collects
 * its exit state and both files. Each Start empties those same two files, so finish one run before
 * starting the next if its text matters.
 */
#include "support/gifdib_runs.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csetjmp>
#include <sstream>
#include <string_view>

#include "tools/gif_writer/gif_writer.h"

namespace giftest {

namespace fs = std::filesystem;

Picture MakePicture(int width, int height, int colorCount, int transparentIndex) {
  Picture picture{width, height, {}, {}, transparentIndex};
  for (int i = 0; i < colorCount; ++i) {
    // Red counts up while green counts down, so up to 256 entries all differ; entry 3 is (3, 252,
    // 122).
    picture.colors.push_back(GifColorType{static_cast<GifByteType>(i),
                                          static_cast<GifByteType>(255 - i),
                                          static_cast<GifByteType>((i * 37 + 11) & 255)});
  }
  picture.indices.resize(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The products break up the regular slope, so rows are not plain shifted copies of each
      // other. At x = 7, y = 5 the value is 7 + 15 + 1 + 0 = 23, which is index 3 of 4 colours.
      // The remainder needs a colorCount of at least 1, and the index fits its byte up to 256.
      const int value = x + 3 * y + (x / 7) * (y / 5) + (x * y) / 97;
      picture.indices[static_cast<size_t>(y) * width + x] =
          static_cast<uint8_t>(value % colorCount);
    }
  }
  return picture;
}

bool WriteGif(const fs::path& path, const Picture& picture) {
  int error = 0;
  return WriteGifFile(path.c_str(),
                      {.width = picture.width,
                       .height = picture.height,
                       .colors = picture.colors,
                       .pixels = picture.indices,
                       .transparentIndex = picture.transparentIndex},
                      error);
}

// The one function libpng may jump out of; the objects it fills belong to the caller.
bool ReadPng(std::FILE* file, PngContents& contents) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back here, where setjmp then returns nonzero; contents may
  // be partly filled by that time. Both pointers are set before setjmp and left alone until the
  // clean-up, so they still hold after a jump. Declare no local with a destructor below, since the
  // jump would skip it.
  if (info == nullptr || setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_init_io(png, file);
  png_read_info(png, info);
  contents.width = png_get_image_width(png, info);
  contents.height = png_get_image_height(png, info);
  contents.colorType = png_get_color_type(png, info);
  contents.bitDepth = png_get_bit_depth(png, info);
  contents.hasTransparencyChunk = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  png_colorp palette = nullptr;
  int paletteSize = 0;
  if (png_get_PLTE(png, info, &palette, &paletteSize) != 0) {
    // The palette lies in libpng's own memory, which goes with the read struct, so it is copied.
    contents.palette.assign(palette, palette + paletteSize);
  }
  // Indices of fewer than 8 bits come out one to a byte, whatever depth was written.
  png_set_packing(png);
  png_read_update_info(png, info);
  // Asked for after the update, so it counts unpacked bytes: five 4-bit indices take 3 bytes in
  // the file and 5 here. The colour type and bit depth above were taken before it and describe the
  // file as written.
  contents.rowBytes = png_get_rowbytes(png, info);
  contents.pixels.resize(contents.rowBytes * contents.height);
  for (png_uint_32 y = 0; y < contents.height; ++y) {
    png_read_row(png, contents.pixels.data() + y * contents.rowBytes, nullptr);
  }
  // Reads on to the end of the PNG, so a file cut off after its last row fails too.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

bool ReadPngFile(const fs::path& path, PngContents& contents) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  const bool ok = ReadPng(file, contents);
  std::fclose(file);
  return ok;
}

// ---- Running gifdib ----

std::string FileText(const fs::path& path) {
  const std::vector<uint8_t> bytes = giftest::FileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

std::set<std::string> Listing(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code error;
  // A folder that cannot be opened gives an empty set instead of an exception.
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// rwxr-xr-x, as the usual umask leaves a folder or a program: other users reach it.
constexpr fs::perms kOpenToAll = fs::perms::owner_all | fs::perms::group_read |
                                 fs::perms::group_exec | fs::perms::others_read |
                                 fs::perms::others_exec;

void GifdibTest::SetUp() {
  in_ = root_ / "in";
  out_ = root_ / "out";
  fs::create_directory(in_);
  fs::create_directory(out_);
  fs::create_directory(root_ / "io");
  // Open to other users, as a new folder is under the usual umask, whatever umask the tests
  // were started with: some tests run gifdib as another user in here.
  for (const fs::path& folder : {root_, in_, out_, root_ / "io"}) {
    fs::permissions(folder, kOpenToAll);
  }
}

bool GifdibTest::OtherUsersReachTheScratchFolder() const {
  // Tried in a child, because a process that has given up root cannot take it back.
  const pid_t child = fork();
  if (child == 0) {
    // The user id goes last: without root, the calls that change the groups would be refused.
    // access checks the real ids, which these calls change too when made as root. Tests not run as
    // root fail at the first step and get false.
    const bool reached = setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 &&
                         setuid(kNobody) == 0 && access(root_.c_str(), X_OK) == 0;
    _exit(reached ? 0 : 1);
  }
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

fs::path GifdibTest::CopiedGifdib() const {
  const fs::path bin = root_ / "bin";
  // Copied once per scratch folder; an existing bin is taken as complete.
  if (fs::exists(bin)) return bin / "gifdib";
  fs::create_directory(bin);
  fs::permissions(bin, kOpenToAll);
  for (const fs::directory_entry& entry :
       fs::directory_iterator(fs::path(GIFDIB_PATH).parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name == "gifdib" || name == "libqxgif.so" || name.starts_with("libqxplatform.so")) {
      // Links stay links, and their permissions are left alone because setting them would follow
      // the link to a target that may not be copied yet.
      fs::copy(entry.path(), bin / name, fs::copy_options::copy_symlinks);
      // For everyone, whatever umask the build was made under.
      if (!entry.is_symlink()) {
        fs::permissions(bin / name, kOpenToAll);
      }
    }
  }
  return bin / "gifdib";
}

// Makes `file` the child's descriptor `target`, kept across exec. A test started with that
// descriptor closed opens its file there: dup2 onto itself is then a no-op that keeps O_CLOEXEC.
namespace {
bool MoveTo(int file, int target) {
  return file == target ? fcntl(file, F_SETFD, 0) == 0 : dup2(file, target) != -1;
}
}  // namespace

pid_t GifdibTest::Start(const std::vector<std::string>& arguments, std::optional<uid_t> user,
                        StandardOutput output) const {
  const std::string program = user ? CopiedGifdib().string() : std::string(GIFDIB_PATH);
  const std::string libraries = "LD_LIBRARY_PATH=" + fs::path(program).parent_path().string();
  std::vector<char*> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    // For another user the inherited value is dropped, so that the copied libraries are found and
    // the variable does not appear twice.
    if (!user || !std::string_view(*variable).starts_with("LD_LIBRARY_PATH=")) {
      environment.push_back(*variable);
    }
  }
  if (user) environment.push_back(const_cast<char*>(libraries.c_str()));
  environment.push_back(nullptr);
  // The emulator and its arguments, one a line, ahead of gifdib's own.
  static const std::vector<std::string> emulator = [] {
    std::vector<std::string> words;
    std::istringstream lines(GIFDIB_EMULATOR);
    for (std::string word; std::getline(lines, word);) words.push_back(word);
    return words;
  }();
  std::vector<char*> argv;
  argv.reserve(emulator.size() + 1 + arguments.size() + 1);
  for (const std::string& word : emulator) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // The file is emptied whichever output the child has, so that Finish reads nothing stale.
  const int file = open(OutPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int out =
      output == StandardOutput::kFullDevice ? open("/dev/full", O_WRONLY | O_CLOEXEC) : file;
  const int err = open(ErrPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // The strings and pointer arrays are built before the fork, so the child need not allocate;
  // another thread could have held the heap's lock at that moment.
  const pid_t child = fork();
  if (child == 0) {
    const bool outSet = output == StandardOutput::kClosed ? close(1) == 0 : MoveTo(out, 1);
    if (!outSet || !MoveTo(err, 2)) _exit(127);
    // The output files are already open here, so the other user needs no right to write them.
    if (user && (setgroups(0, nullptr) != 0 || setgid(*user) != 0 || setuid(*user) != 0)) {
      _exit(127);
    }
    // Returns only on failure. The 127 that follows is also what a shell gives for a command it
    // cannot find.
    execvpe(argv[0], argv.data(), environment.data());
    _exit(127);
  }
  // Both names hold one descriptor unless the full device was opened, and it must be closed only
  // once.
  if (out != file) close(out);
  close(file);
  close(err);
  return child;
}

bool GifdibTest::HasEnded(pid_t child) {
  siginfo_t ended{};
  // WNOWAIT leaves the child to be reaped by Finish. While it still runs, WNOHANG returns 0 and
  // si_pid stays 0. An error counts as ended, so a polling loop stops.
  return waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 ||
         ended.si_pid == child;
}

RunResult GifdibTest::Finish(pid_t child) const {
  RunResult result;
  int status = 0;
  // A failed fork must stop here, since waitpid(-1) would wait for whichever child ends first.
  if (child == -1 || waitpid(child, &status, 0) != child) return result;
  result.exited = WIFEXITED(status);
  // A child killed by a signal has exited false and the code -1.
  result.exitCode = result.exited ? WEXITSTATUS(status) : -1;
  result.out = FileText(OutPath());
  result.err = FileText(ErrPath());
  return result;
}

}  // namespace giftest
