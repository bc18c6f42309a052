#include "terminal_text.hpp"

#include <ostream>

namespace ferncove_cli {

namespace {

bool is_continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

unsigned char byte_at(std::string_view text, std::size_t at) {
    return static_cast<unsigned char>(text[at]);
}

// The smallest code point each length may carry, so overlong forms fail.
constexpr char32_t smallest_for_length[] = {0, 0, 0x80, 0x800, 0x10000};

} // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
    const unsigned char lead = byte_at(text, at);
    const std::size_t length = lead < 0x80             ? 1
                               : (lead & 0xE0) == 0xC0 ? 2
                               : (lead & 0xF0) == 0xE0 ? 3
                               : (lead & 0xF8) == 0xF0 ? 4
                                                       : 0;
    if (length <= 1)
        return length;
    if (at + length > text.size())
        return 0;
    char32_t code = lead & (0x7Fu >> length);
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char next = byte_at(text, at + k);
        if (!is_continuation(next))
            return 0;
        code = (code << 6) | (next & 0x3Fu);
    }
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    if (code < smallest_for_length[length] || surrogate || code > 0x10FFFF)
        return 0;
    return length;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_sequence_length(text, i);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_sequence_length(text, i);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

bool is_c0_or_del(unsigned char byte) {
    return byte < 0x20 || byte == 0x7F;
}

namespace {

// Calls `each(start, length, control)` for every character of `text`: a
// well-formed UTF-8 sequence, or a single byte where there is none (which
// counts as a control: a terminal shows it as U+FFFD, if at all, so the
// name could not be told apart from others, and a lone 0x80-0x9F is a C1
// control to an 8-bit terminal).
template <typename Each> void for_each_character(std::string_view text, Each &&each) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_sequence_length(text, i);
        const unsigned char lead = byte_at(text, i);
        bool control = false;
        if (length == 1)
            control = is_c0_or_del(lead);
        else if (length == 2)
            control = lead == 0xC2 && byte_at(text, i + 1) < 0xA0;
        else if (length == 0)
            control = true; // shown as the byte it is, not as whatever the terminal makes of it
        each(i, length == 0 ? 1 : length, control);
        i += length == 0 ? 1 : length;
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

} // namespace

bool holds_control(std::string_view text) {
    bool found = false;
    for_each_character(text, [&](std::size_t, std::size_t, bool control) { found |= control; });
    return found;
}

std::string shown(std::string_view text) {
    if (!holds_control(text))
        return std::string(text);
    std::string out = "\"";
    for_each_character(text, [&](std::size_t start, std::size_t length, bool control) {
        const std::string_view character = text.substr(start, length);
        if (control) {
            for (const char byte : character)
                append_escaped(out, static_cast<unsigned char>(byte));
        } else if (character == "\"" || character == "\\") {
            out += '\\';
            out += character;
        } else {
            out += character;
        }
    });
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

} // namespace ferncove_cli
