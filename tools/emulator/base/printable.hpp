// Untrusted text made safe to show: control bytes and broken UTF-8 told
// apart and escaped.
#pragma once

#include "text.hpp"

#include <string>
#include <string_view>

namespace ferncove_emulator {

// A C0 control byte (NUL included) or DEL.
bool is_control_byte(char c);
bool holds_control_byte(std::string_view text);

// Well-formed UTF-8: no stray or missing continuation byte, no overlong
// form, no surrogate, nothing above U+10FFFF (text.hpp, shared with the
// tool).
using ferncove_support::is_valid_utf8;

// The text with every control byte (NUL included) and every byte that is
// not part of valid UTF-8 written as \xHH, so that any name can go whole
// into a JSON answer (which a client's parser takes without a special
// flag) or a log line that may reach a terminal. The one escape of the
// emulator's answers and of all its log lines, the API's and the
// preview's alike: a name reads there as it was given.
std::string printable(std::string_view text);

} // namespace ferncove_emulator
