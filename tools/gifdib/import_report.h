// What the import's own code, linked into gifdib, tells of a file that the plug-in only answers
// for: why a read failed, and what the file holds.
#pragma once

#include <string>

#include "gif_import/frame_assembly.h"

// The reason for the failure in `outcome`, as one sentence with its numbers filled in.
std::string FailureMessage(const ImportOutcome& outcome);

// Prints the description on stdout, one "key: value" line for each part.
void PrintDescription(const GifDescription& description);
