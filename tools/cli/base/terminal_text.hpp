// Texts on their way to a terminal, and UTF-8 checks. Names and texts from
// outside (file names, the service's paths and messages) may hold control
// bytes that would move the cursor, retitle or clear the terminal, or split
// one line into two, or invisible format controls that reorder what is
// shown around them; here they are shown quoted instead, as C string
// literals, the way version-control tools show such paths.
#pragma once

#include "text.hpp"

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ferncove_cli {

// The UTF-8 checks and control predicates shared with the emulator
// (text.hpp), by their plain names in the tool.
using ferncove_support::is_c0_or_del;
using ferncove_support::is_valid_utf8;
using ferncove_support::utf8_sequence_length;
using ferncove_support::valid_utf8;

// Whether `text` holds a byte a terminal would act on or could not show
// as it is: C0 (U+0000-U+001F), DEL, a C1 control (U+0080-U+009F) in
// UTF-8, or a byte that is not part of well-formed UTF-8; or a character
// that would hide itself or reorder or break the line around it: a format
// control (general category Cf, such as U+202E RIGHT-TO-LEFT OVERRIDE or
// U+200B ZERO WIDTH SPACE), U+2028 or U+2029.
bool holds_control(std::string_view text);

// `text` as it is when it holds no control; otherwise in double quotes
// with C escapes ("a\nb", "\033]0;x\a", "caf\351"), a format control or
// separator as its code point ("\u202E", "\U000E0001" above U+FFFF), '"'
// and '\\' escaped too.
std::string shown(std::string_view text);

// `text` in double quotes byte for byte: every byte outside printable
// ASCII as an octal escape (or \n, \t...), '"' and '\\' escaped
// ("caf\303\251.html").
std::string shown_bytes(std::string_view text);

// The names among `names` that differ in bytes from another of them yet
// look the same: equal once in Normalisation Form C (NFC "caf\303\251" and
// NFD "cafe\314\201"). Bytes outside well-formed UTF-8 are compared as
// they are. A name given twice is not a look-alike of itself. Shown side by
// side, such names are to be shown with shown_bytes().
std::set<std::string, std::less<>> look_alikes(const std::vector<std::string_view> &names);

// shown() of at most the first `limit` bytes, followed by "..." when the
// text was longer.
std::string shown_cut(std::string_view text, std::size_t limit);

// Writes `line` and a line end. Every line the tool prints goes through
// here: a line still holding a control byte is written as shown(line).
void write_line(std::ostream &out, std::string_view line);

} // namespace ferncove_cli
