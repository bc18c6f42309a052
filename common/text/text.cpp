/*
 * Reads and writes UTF-8 by hand, with utf8_decoded as the one judge of what is well-formed.
 * Validation, repair and the escape that keeps characters walk a text through
 * utf8_sequence_length, going on by a whole character at a time; where the text is broken,
 * validation stops and the other two go on by one byte. The escape that leaves only printable
 * ASCII looks at single bytes and never decodes.
 */
#include "text.hpp"

#include <algorithm>

namespace ferncove_support {

namespace {

bool is_continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Where char is signed, a byte such as 0xC3 would be negative and pass for less than 0x80, so
// bytes are made unsigned before they are compared.
unsigned char byte_at(std::string_view text, std::size_t at) {
    return static_cast<unsigned char>(text[at]);
}

// The smallest code point each length may carry, so overlong forms fail.
constexpr char32_t smallest_for_length[] = {0, 0, 0x80, 0x800, 0x10000};

void append_hex_escape(std::string &out, unsigned char byte, const char *digits) {
    out += "\\x";
    out += digits[byte >> 4];
    out += digits[byte & 0x0F];
}

} // namespace

utf8_character utf8_decoded(std::string_view text, std::size_t at) {
    const unsigned char lead = byte_at(text, at);
    const std::size_t length = lead < 0x80             ? 1
                               : (lead & 0xE0) == 0xC0 ? 2
                               : (lead & 0xF0) == 0xE0 ? 3
                               : (lead & 0xF8) == 0xF0 ? 4
                                                       : 0;
    // A length of 0 still carries the byte as its code, so callers must test the length first.
    if (length <= 1)
        return {length, lead};
    // Checked before the loop, which reads up to at + length - 1.
    if (at + length > text.size())
        return {};
    // The shift leaves the lead's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2 82
    // AC starts as 0x2, becomes 0x82, then 0x20AC.
    char32_t code = lead & (0x7Fu >> length);
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char next = byte_at(text, at + k);
        if (!is_continuation(next))
            return {};
        code = (code << 6) | (next & 0x3Fu);
    }
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    // C0 AF decodes to 0x2F, below the 0x80 that two bytes must reach. A lead of 0xF5 passes the
    // bit patterns above and is caught here by its value.
    if (code < smallest_for_length[length] || surrogate || code > 0x10FFFF)
        return {};
    return {length, code};
}

std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
    return utf8_decoded(text, at).length;
}

void append_utf8(std::string &out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_sequence_length(text, i);
        // Leaving here also keeps the loop finite, as a length of 0 would never move i.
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
            // Only one byte is skipped, so a good character right after a broken byte survives; a
            // cut-short E2 82 yields two replacements.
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

bool holds_c0_or_del(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return is_c0_or_del(static_cast<unsigned char>(c)); });
}

std::string hex_escaped(std::string_view text, escaped_bytes which) {
    std::string out;
    out.reserve(text.size());
    if (which == escaped_bytes::all_but_printable_ascii) {
        for (const char c : text) {
            const unsigned char byte = static_cast<unsigned char>(c);
            // is_c0_or_del does not cover bytes from 0x80 up, hence the separate test.
            if (byte < 0x80 && !is_c0_or_del(byte) && c != '\\')
                out += c;
            else
                append_hex_escape(out, byte, "0123456789abcdef");
        }
        return out;
    }
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_sequence_length(text, i);
        if (length == 0 || (length == 1 && is_c0_or_del(byte_at(text, i)))) {
            append_hex_escape(out, byte_at(text, i), "0123456789ABCDEF");
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

} // namespace ferncove_support
