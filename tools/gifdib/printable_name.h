// File names as gifdib prints them: a name may hold any byte but '/' and NUL, and a newline, an
// escape sequence, a C1 control or a bidirectional control in one would forge lines of output,
// drive the terminal, reorder the line on screen or hide what is there.
#pragma once

#include <string>
#include <string_view>

// `text` with every byte that could do so escaped: the C0 controls as \n, \r, \t or \xHH, DEL
// and each byte of a C1 control (U+0080 to U+009F, \xC2\x9B) as \xHH, each byte of a format
// character, a line or paragraph separator or a default-ignorable code point of Unicode 15.0.0
// (general categories Cf, Zl, Zp and the Default_Ignorable_Code_Point set: U+202E is
// \xE2\x80\xAE), and of U+2800, as \xHH, and each byte that is not part of valid UTF-8 as \xHH
// too; a backslash is written \\, so a name that holds "\n" prints apart from one that holds a
// newline. Everything else is kept as it is.
std::string PrintableName(std::string_view text);
