// What gifdib prints beside the import's own words for why a read failed (read_failure.h): what
// a file holds, and the name of the code the plug-in left as the thread's last-error value.
#pragma once

#include <string>
#include <string_view>

#include "gif_import/read_failure.h"

// " (error 38, ERROR_HANDLE_EOF)" for a code the plug-in sets; the number alone for another.
std::string SystemErrorNote(DWORD code);

// Prints the description on stdout, one "key: value" line for each part.
void PrintDescription(const GifDescription& description);
