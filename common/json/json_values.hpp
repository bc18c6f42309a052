// An owner for jansson values and builders that check every step, for the
// tools and their tests: a value jansson could not make, or could not add
// to an object or an array, is an exception, never a silent gap.
#pragma once

#include <jansson.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ferncove_support {

struct json_deleter {
    void operator()(json_t *value) const noexcept { json_decref(value); }
};
using json_ptr = std::unique_ptr<json_t, json_deleter>;

// Takes ownership of a new reference; throws std::bad_alloc for null (what
// jansson's constructors give when memory runs out).
json_ptr owned(json_t *value);

json_ptr new_object();
json_ptr new_array();

// A JSON text; throws std::bad_alloc when jansson makes none: for want of
// memory, or for bytes that are not UTF-8 (which JSON cannot carry, so
// callers check or repair their texts first).
json_ptr json_text(std::string_view text);
// The text, or JSON null for none.
json_ptr optional_json(const std::optional<std::string> &text);

// Adds `value` (which must not be null) to the object or the array, taking
// its ownership; throws std::bad_alloc when jansson cannot.
void set(json_t &object, const char *name, json_ptr value);
void append(json_t &array, json_ptr value);

// The text jansson's json_dumps() writes for `value` with `flags`; throws
// std::bad_alloc when it writes none (for want of memory).
std::string dumped(const json_t &value, std::size_t flags);

// Appends `text` as a JSON string, quotes and all, written as jansson's
// compact dump writes it, for answers written piece by piece rather than
// built as a tree first; throws std::invalid_argument for bytes that are
// not UTF-8.
void append_json_string(std::string &out, std::string_view text);

} // namespace ferncove_support
