// File names as gifdib prints them: a name may hold any byte but '/' and NUL, and a newline or
// an escape sequence in one would forge lines of output or drive the terminal.
#pragma once

#include <string>
#include <string_view>

// `text` with each control character (U+0000 to U+001F and U+007F) written as \n, \r, \t or
// \xHH; everything else is kept as it is.
std::string PrintableName(std::string_view text);
