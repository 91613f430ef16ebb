// What the import's own code, linked into gifdib, tells of a file that the plug-in only answers
// for: why a read failed, and what the file holds; and the name of the code the plug-in left as
// the thread's last-error value.
#pragma once

#include <string>
#include <string_view>

#include "gif_import/frame_assembly.h"

// The reason for the failure in `outcome`, as one sentence with its numbers filled in.
std::string FailureMessage(const ImportOutcome& outcome);

// " (error 38, ERROR_HANDLE_EOF)" for a code the plug-in sets; the number alone for another.
std::string SystemErrorNote(DWORD code);

// Prints the description on stdout, one "key: value" line for each part.
void PrintDescription(const GifDescription& description);
