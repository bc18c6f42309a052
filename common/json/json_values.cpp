/*
 * Wraps jansson so that building or dumping a value either succeeds or throws, and writes JSON
 * strings straight into a text without a tree. The builders pass each new reference through
 * owned(), which takes hold of it before checking it. set() and append() then hand it on to its
 * container. append_json_string() stands apart: it uses no jansson value and copies plain runs
 * between escapes.
 */
#include "json_values.hpp"

#include "malloced.hpp"
#include "text.hpp"

#include <new>
#include <stdexcept>

namespace ferncove_support {
namespace {

void require(const json_ptr &value) {
    if (!value)
        throw std::bad_alloc();
}

// The escape of a byte that JSON cannot hold as it is, or null for one that
// goes as it is.
const char *short_escape(unsigned char byte) {
    switch (byte) {
    case '"':
        return "\\\"";
    case '\\':
        return "\\\\";
    case '\b':
        return "\\b";
    case '\f':
        return "\\f";
    case '\n':
        return "\\n";
    case '\r':
        return "\\r";
    case '\t':
        return "\\t";
    default:
        return nullptr;
    }
}

void append_escaped(std::string &out, unsigned char byte) {
    if (const char *escape = short_escape(byte)) {
        out += escape;
        return;
    }
    static constexpr char hex[] = "0123456789ABCDEF";
    out += "\\u00";
    out += hex[byte >> 4];
    out += hex[byte & 0xF];
}

bool needs_escape(unsigned char byte) {
    return byte < 0x20 || byte == '"' || byte == '\\';
}

} // namespace

std::string dumped(const json_t &value, std::size_t flags) {
    const malloced<char> text(json_dumps(&value, flags));
    if (!text)
        throw std::bad_alloc();
    return text.get();
}

json_ptr owned(json_t *value) {
    json_ptr owner(value);
    require(owner);
    return owner;
}

json_ptr new_object() {
    return owned(json_object());
}

json_ptr new_array() {
    return owned(json_array());
}

json_ptr json_text(std::string_view text) {
    return owned(json_stringn(text.data(), text.size()));
}

json_ptr optional_json(const std::optional<std::string> &text) {
    // An empty text stays an empty JSON string; only an absent one becomes null.
    return text ? json_text(*text) : owned(json_null());
}

void set(json_t &object, const char *name, json_ptr value) {
    require(value);
    // jansson takes over the reference even when it fails, so releasing it before the result is
    // known leaks nothing.
    if (json_object_set_new(&object, name, value.release()) != 0)
        throw std::bad_alloc();
}

void append(json_t &array, json_ptr value) {
    require(value);
    if (json_array_append_new(&array, value.release()) != 0)
        throw std::bad_alloc();
}

void append_json_string(std::string &out, std::string_view text) {
    // Checked before the first append, so a refused text leaves `out` as it was.
    if (!is_valid_utf8(text))
        throw std::invalid_argument("a text that is not UTF-8 has no JSON form");
    out += '"';
    std::size_t plain_from = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (!needs_escape(byte))
            continue;
        // Copies the run since the last escape: for a"b, the quote at 1 flushes a, and plain_from
        // becomes 2, leaving b for the append after the loop.
        out.append(text, plain_from, at - plain_from);
        append_escaped(out, byte);
        plain_from = at + 1;
    }
    out.append(text, plain_from);
    out += '"';
}

} // namespace ferncove_support
