// An output file that appears under its name only once it is complete, and leaves nothing
// behind when the writing fails or gifdib is killed. It writes to a name as a shell's ">" would:
// only what the system lets the user open for writing there, keeping a replaced file's
// permissions, owner and group; through a symbolic link, the link's target.
#pragma once

#include <cstdio>
#include <string>

#ifndef _WIN32
// How the picture reaches its name on Linux.
enum class OutputPlacement {
  kLinked,     // a new file, linked or renamed into the folder once complete
  kRewritten,  // copied over the file the kernel opened, once complete
  kStreamed,   // written straight to the character device or FIFO the kernel opened
};
#endif

struct OutputFile {
  std::FILE* stream = nullptr;  // what to write to
  std::string path;             // the name it is given when finished
  std::string temporary;        // the name it has meanwhile; empty while it has none
#ifdef _WIN32
  void* handle = nullptr;  // the stream's, for renaming it into place
#else
  int folder = -1;   // `path`'s folder, held open from the start: every name is taken in it
  std::string name;  // `path`'s last part, the name in `folder`
  OutputPlacement placement = OutputPlacement::kLinked;
  bool replaces = false;  // a regular file had the name at the start, and the new one goes over it
  int existing = -1;      // the file rewritten in place
#endif
};

// Starts `file` for `path`. False, with `error` saying why and nothing created, when `path`
// names a folder, a file the user may not write, a block device, a socket, a FIFO without a
// reader, or a place where no file can be made.
bool StartOutputFile(const std::string& path, OutputFile& file, std::string& error);

// Closes the stream and gives the file its name, replacing what had it. False, with `error`
// saying why, when the file could not be completed; nothing is then left behind, and `error`
// says whether a file rewritten in place kept its old contents. True once the complete file has
// its name, whatever happens after.
bool FinishOutputFile(OutputFile& file, std::string& error);

// Closes the stream and removes what was written.
void AbandonOutputFile(OutputFile& file);

#ifndef _WIN32
// Where the folder does not support files without a name: a new file named .gifdib- followed by
// six random characters in the folder open as `folder`, removed again if gifdib is ended by
// SIGINT, SIGTERM or SIGHUP before it is finished. -1, with errno set, when none can be made.
int CreateNamedTemporary(int folder, OutputFile& file);
#endif
