// An output file that appears under its name only once it is complete, and leaves nothing
// behind when the writing fails or gifdib is killed. It replaces a file of that name as a
// shell's ">" would: only when the user may write to that file, keeping its permissions, owner
// and group, and through a symbolic link, the link's target.
#pragma once

#include <cstdio>
#include <string>

struct OutputFile {
  std::FILE* stream = nullptr;  // what to write to
  std::string path;             // the name it is given when finished
  std::string temporary;        // the name it has meanwhile; empty while it has none
#ifdef _WIN32
  void* handle = nullptr;  // the stream's, for renaming it into place
#else
  // The file it replaces could not be given the new file's owner and group, so that file is
  // rewritten in place once this one is complete.
  bool rewriteInPlace = false;
#endif
};

// Starts `file` as a new file in `path`'s folder. False, with `error` saying why and nothing
// created, when `path` names a folder, a file the user may not write, or a place where no file
// can be made.
bool StartOutputFile(const std::string& path, OutputFile& file, std::string& error);

// Closes the stream and gives the file its name, replacing what had it. False, with `error`
// saying why, when the file could not be completed; nothing is then left behind. True once the
// complete file has its name, whatever happens after.
bool FinishOutputFile(OutputFile& file, std::string& error);

// Closes the stream and removes what was written.
void AbandonOutputFile(OutputFile& file);

#ifndef _WIN32
// Where the folder does not support files without a name: a new file named `folder`/.gifdib-
// followed by six random characters, removed again if gifdib is ended by SIGINT, SIGTERM or
// SIGHUP before it is finished. -1, with errno set, when none can be made.
int CreateNamedTemporary(const std::string& folder, OutputFile& file);
#endif
