// Checks of untrusted or operator-given names and addresses.
#pragma once

#include "text.hpp"

#include <string>
#include <string_view>

namespace ferncove_emulator {

// A C0 control byte (NUL included) or DEL.
bool is_control_byte(char c);
bool holds_control_byte(std::string_view text);

// A destination path on a site: valid UTF-8, relative, '/'-separated,
// every segment non-empty, neither "." nor ".." and at most NAME_MAX bytes,
// the whole shorter than PATH_MAX, with no backslash and no control byte.
// Such a path cannot leave the site's folder by itself; links are refused
// separately when the path is resolved.
bool is_safe_site_path(std::string_view path);

// Well-formed UTF-8: no stray or missing continuation byte, no overlong
// form, no surrogate, nothing above U+10FFFF (text.hpp, shared with the
// tool).
using ferncove_support::is_valid_utf8;

// The text with every control byte (NUL included) and every byte that is
// not part of valid UTF-8 written as \xHH, so that any name can go whole
// into a JSON answer (which a client's parser takes without a special
// flag) or a log line that may reach a terminal.
std::string printable(std::string_view text);

// Letters, digits, '-' and '_', 1 to 32 of them: usable as a folder name.
bool is_valid_site_name(std::string_view name);

// A numeric IPv4 address in 127.0.0.0/8, or ::1.
bool is_loopback_address(const char *address);

} // namespace ferncove_emulator
