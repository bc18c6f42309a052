// UTF-8 checks, control predicates and escapes for texts that came from
// outside (file names, request paths, a service's messages), shared by the
// tool and the emulator so that both read a name the same way.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ferncove_support {

// One character decoded from UTF-8: its length in bytes, 0 when no
// well-formed sequence starts there (overlong forms, surrogates and code
// points above U+10FFFF are not well-formed), and its code point.
struct utf8_character {
    std::size_t length = 0;
    char32_t code = 0;
};

// The character starting at byte `at` of `text` (`at` < text.size()).
utf8_character utf8_decoded(std::string_view text, std::size_t at);

// The length of the well-formed UTF-8 sequence starting at `at`, or 0.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 of the code point `code` (at most U+10FFFF; a
// surrogate is written as it stands, so that a caller that must refuse one
// checks it first).
void append_utf8(std::string &out, char32_t code);

// `text` with each byte that is not part of a well-formed sequence replaced
// by U+FFFD.
std::string valid_utf8(std::string_view text);

// A C0 control byte (NUL included) or DEL: what a terminal, or a header
// line, acts on.
bool is_c0_or_del(unsigned char byte);
bool holds_c0_or_del(std::string_view text);

// Which bytes hex_escaped() writes as escapes.
enum class escaped_bytes {
    // C0 controls, DEL and the bytes of broken UTF-8 as \xHH (upper-case
    // digits); well-formed characters, ASCII or not, stay as they are, so
    // that a name reads as it was given and can go whole into a JSON text.
    controls_and_broken_utf8,
    // Every byte outside printable ASCII, and the backslash itself, as \xhh
    // (lower-case digits): the bytes of a request shown one by one, with no
    // escape that could be mistaken for one of the text's own.
    all_but_printable_ascii,
};

std::string hex_escaped(std::string_view text, escaped_bytes which);

} // namespace ferncove_support
