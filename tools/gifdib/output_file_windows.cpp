// Output files on Windows: written under a short temporary name in the output's folder, marked
// for deletion while it is written, so the system removes it when gifdib ends in any way; once
// complete, the mark is cleared and the file is renamed into place through its own handle.
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "output_file.h"
#include "qxplatform/plugin_module.h"
#include "qxplatform/windows_api.h"

namespace {

using qxplatform::FullPath;
using qxplatform::WideString;

bool MarkForDeletion(HANDLE handle, bool deleteFile) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = deleteFile ? TRUE : FALSE;
  return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                    sizeof disposition) != 0;
}

bool RenameByHandle(HANDLE handle, const WideString& target) {
  const DWORD nameBytes = static_cast<DWORD>(target.size() * sizeof(WCHAR));
  std::vector<uint8_t> buffer(sizeof(FILE_RENAME_INFO) + nameBytes);
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = TRUE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = nameBytes;
  std::memcpy(rename->FileName, target.data(), nameBytes);
  return SetFileInformationByHandle(handle, FileRenameInfo, rename,
                                    static_cast<DWORD>(buffer.size())) != 0;
}

// The path of the file open behind `handle`, with any symbolic links followed; empty when the
// system cannot say.
WideString FinalPath(HANDLE handle) {
  WideString wide(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFinalPathNameByHandleW(handle, wide.data(), static_cast<DWORD>(wide.size()), 0);
    if (length == 0) return {};
    if (length < wide.size()) {
      wide.resize(length);
      return wide;
    }
    wide.resize(length);
  }
}

std::string Utf8Path(const WideString& wide) {
  const int units = static_cast<int>(wide.size());
  const int bytes =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), units, nullptr, 0, nullptr, nullptr);
  std::string path(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), units, path.data(), bytes, nullptr, nullptr);
  return path;
}

WideString RandomTemporaryName(const WideString& folder) {
  static constexpr wchar_t kLetters[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
  static std::random_device random;
  WideString name = folder + L".gifdib-";
  for (int i = 0; i < 6; ++i) name += kLetters[random() % (std::size(kLetters) - 1)];
  return name;
}

}  // namespace

bool StartOutputFile(const std::string& path, OutputFile& file, std::string& error) {
  file = OutputFile{};
  file.path = path;
  WideString wide;
  if (!qxplatform::WideFileName(path, wide) || wide.empty()) {
    error = "the file name is not valid UTF-8";
    return false;
  }
  WideString target = FullPath(wide);
  if (target.empty()) {
    error = qxplatform::SystemMessage(GetLastError());
    return false;
  }
  // As cmd's ">": a file that is there is replaced only if the user may write to it.
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      error = std::strerror(EISDIR);
      return false;
    }
    HANDLE existing = CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (existing == INVALID_HANDLE_VALUE) {
      error = qxplatform::SystemMessage(GetLastError());
      return false;
    }
    // The open followed any symbolic link: the file it reached is the one replaced, and the
    // temporary is made beside it, so that the rename stays on its volume.
    if (const WideString reached = FinalPath(existing); !reached.empty()) {
      target = reached;
      file.path = Utf8Path(reached);
    }
    CloseHandle(existing);
  }

  const WideString folder = target.substr(0, target.find_last_of(L"\\/") + 1);
  HANDLE handle = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && handle == INVALID_HANDLE_VALUE; ++attempt) {
    handle = CreateFileW(RandomTemporaryName(folder).c_str(), GENERIC_WRITE | DELETE, 0, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (handle == INVALID_HANDLE_VALUE) {
    error = qxplatform::SystemMessage(GetLastError());
    return false;
  }
  if (!MarkForDeletion(handle, true)) {
    error = qxplatform::SystemMessage(GetLastError());
    CloseHandle(handle);
    return false;
  }
  const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY);
  if (descriptor == -1) {
    CloseHandle(handle);
    error = std::strerror(EMFILE);
    return false;
  }
  file.stream = _fdopen(descriptor, "wb");
  if (file.stream == nullptr) {
    error = std::strerror(errno);
    _close(descriptor);
    return false;
  }
  file.handle = handle;
  return true;
}

bool FinishOutputFile(OutputFile& file, std::string& error) {
  WideString wide;
  qxplatform::WideFileName(file.path, wide);
  const auto handle = static_cast<HANDLE>(file.handle);
  bool done = std::fflush(file.stream) == 0;
  if (!done) error = std::strerror(errno);
  if (done && !(MarkForDeletion(handle, false) && RenameByHandle(handle, FullPath(wide)))) {
    error = qxplatform::SystemMessage(GetLastError());
    MarkForDeletion(handle, true);
    done = false;
  }
  // Its content was the system's before the rename: a close that fails changes nothing there.
  std::fclose(file.stream);
  file = OutputFile{};
  return done;
}

void AbandonOutputFile(OutputFile& file) {
  // Closing the last handle removes the file marked for deletion.
  std::fclose(file.stream);
  file = OutputFile{};
}
