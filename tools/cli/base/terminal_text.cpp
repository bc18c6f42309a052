#include "base/terminal_text.hpp"

#include "malloced.hpp"

#include <uninorm.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <ostream>
#include <unordered_map>

namespace ferncove_cli {

namespace {

using ferncove_support::utf8_character;
using ferncove_support::utf8_decoded;

bool is_continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

unsigned char byte_at(std::string_view text, std::size_t at) {
    return static_cast<unsigned char>(text[at]);
}

} // namespace

namespace {

struct code_range {
    char32_t first;
    char32_t last;
};

// General category Cf (format controls) of Unicode 14.0.0, with U+2028 and
// U+2029 (the line and paragraph separators, categories Zl and Zp) merged
// in. Made with Python 3.11's unicodedata (Unicode 14.0.0, as is Debian's
// libunistring 1.0):
//   [c for c in range(0x110000)
//    if unicodedata.category(chr(c)) in ("Cf", "Zl", "Zp")]
// joined into ranges.
constexpr code_range format_controls[] = {
    {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},
    {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},     {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x13438}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

// Invisible, or reordering the text around it (U+202E shows "abc" as
// "cba"), or breaking the line: a name holding one cannot be read as it is.
bool is_format_control(char32_t code) {
    for (const code_range &range : format_controls)
        if (code >= range.first && code <= range.last)
            return true;
    return false;
}

// How one character of a text is to be shown.
enum class shown_as {
    itself,
    octal_bytes, // C0, DEL, C1, a byte outside well-formed UTF-8: "\033", "\302\233"
    code_point,  // a format control or separator: "\u202E", "\U000E0001"
};

shown_as how_shown(std::string_view text, std::size_t at, const utf8_character &c) {
    if (c.length == 0)
        return shown_as::octal_bytes; // not whatever the terminal makes of it
    if (c.length == 1)
        return is_c0_or_del(byte_at(text, at)) ? shown_as::octal_bytes : shown_as::itself;
    if (c.code < 0xA0)
        return shown_as::octal_bytes; // C1
    return is_format_control(c.code) ? shown_as::code_point : shown_as::itself;
}

// Calls `each(start, length, code, how)` for every character of `text`: a
// well-formed UTF-8 sequence, or a single byte where there is none (which is
// shown as the byte it is: a terminal shows it as U+FFFD, if at all, so the
// name could not be told apart from others, and a lone 0x80-0x9F is a C1
// control to an 8-bit terminal).
template <typename Each> void for_each_character(std::string_view text, Each &&each) {
    for (std::size_t i = 0; i < text.size();) {
        const utf8_character c = utf8_decoded(text, i);
        const std::size_t length = c.length == 0 ? 1 : c.length;
        each(i, length, c.code, how_shown(text, i, c));
        i += length;
    }
}

void append_escaped(std::string &out, unsigned char byte) {
    switch (byte) {
    case '\a':
        out += "\\a";
        return;
    case '\b':
        out += "\\b";
        return;
    case '\t':
        out += "\\t";
        return;
    case '\n':
        out += "\\n";
        return;
    case '\v':
        out += "\\v";
        return;
    case '\f':
        out += "\\f";
        return;
    case '\r':
        out += "\\r";
        return;
    default:
        out += '\\';
        out += static_cast<char>('0' + ((byte >> 6) & 7));
        out += static_cast<char>('0' + ((byte >> 3) & 7));
        out += static_cast<char>('0' + (byte & 7));
    }
}

void append_code_point(std::string &out, char32_t code) {
    char text[16];
    if (code > 0xFFFF)
        std::snprintf(text, sizeof text, "\\U%08X", static_cast<unsigned>(code));
    else
        std::snprintf(text, sizeof text, "\\u%04X", static_cast<unsigned>(code));
    out += text;
}

void append_quoted_character(std::string &out, std::string_view character) {
    if (character == "\"" || character == "\\")
        out += '\\';
    out += character;
}

} // namespace

bool holds_control(std::string_view text) {
    bool found = false;
    for_each_character(text, [&](std::size_t, std::size_t, char32_t, shown_as how) {
        found |= how != shown_as::itself;
    });
    return found;
}

std::string shown(std::string_view text) {
    if (!holds_control(text))
        return std::string(text);
    std::string out = "\"";
    for_each_character(text,
                       [&](std::size_t start, std::size_t length, char32_t code, shown_as how) {
                           const std::string_view character = text.substr(start, length);
                           switch (how) {
                           case shown_as::octal_bytes:
                               for (const char byte : character)
                                   append_escaped(out, static_cast<unsigned char>(byte));
                               break;
                           case shown_as::code_point:
                               append_code_point(out, code);
                               break;
                           case shown_as::itself:
                               append_quoted_character(out, character);
                               break;
                           }
                       });
    out += '"';
    return out;
}

std::string shown_bytes(std::string_view text) {
    std::string out = "\"";
    for (const char byte : text) {
        const auto value = static_cast<unsigned char>(byte);
        if (value < 0x80 && !is_c0_or_del(value))
            append_quoted_character(out, std::string_view(&byte, 1));
        else
            append_escaped(out, value);
    }
    out += '"';
    return out;
}

std::string shown_cut(std::string_view text, std::size_t limit) {
    if (text.size() <= limit)
        return shown(text);
    // Cut before a whole character rather than inside one.
    while (limit > 0 && is_continuation(byte_at(text, limit)))
        --limit;
    return shown(text.substr(0, limit)) + "...";
}

void write_line(std::ostream &out, std::string_view line) {
    if (holds_control(line))
        out << shown(line) << '\n';
    else
        out << line << '\n';
}

namespace {

// `text`, valid UTF-8, in Normalisation Form C.
std::string nfc(std::string_view text) {
    if (text.empty())
        return {};
    std::size_t length = 0;
    const ferncove_support::malloced<std::uint8_t> normal(
        u8_normalize(UNINORM_NFC, reinterpret_cast<const std::uint8_t *>(text.data()), text.size(),
                     nullptr, &length));
    if (!normal) {
        if (errno == ENOMEM)
            throw std::bad_alloc();
        return std::string(text);
    }
    return std::string(reinterpret_cast<const char *>(normal.get()), length);
}

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char byte) { return static_cast<unsigned char>(byte) < 0x80; });
}

// What a terminal shows of `name`, as far as normalisation goes: each run of
// well-formed UTF-8 in NFC, the other bytes as they are (shown() shows them
// by their value, alike wherever they stand).
std::string look_of(std::string_view name) {
    if (is_ascii(name))
        return std::string(name); // its own NFC, and most names are
    std::string look;
    std::size_t run = 0;
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t length = utf8_sequence_length(name, i);
        if (length != 0) {
            i += length;
            continue;
        }
        look += nfc(name.substr(run, i - run));
        look += name[i];
        run = ++i;
    }
    look += nfc(name.substr(run));
    return look;
}

} // namespace

std::set<std::string, std::less<>> look_alikes(const std::vector<std::string_view> &names) {
    std::set<std::string, std::less<>> alike;
    std::unordered_map<std::string, std::string_view> first_by_look;
    for (const std::string_view name : names) {
        const auto [first, inserted] = first_by_look.try_emplace(look_of(name), name);
        if (!inserted && first->second != name) {
            alike.emplace(first->second);
            alike.emplace(name);
        }
    }
    return alike;
}

} // namespace ferncove_cli
