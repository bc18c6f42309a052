// Owners and small builders for jansson values.
#pragma once

#include <jansson.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace ferncove_emulator {

struct json_deleter {
    void operator()(json_t *value) const noexcept { json_decref(value); }
};
using json_ptr = std::unique_ptr<json_t, json_deleter>;

// Takes ownership of a new reference; throws std::bad_alloc for null.
json_ptr owned(json_t *value);

json_ptr json_text(std::string_view text);

// Adds a member, taking the value's ownership.
void set_member(json_t *object, const char *name, json_ptr value);

// The member's text, or `fallback` when it is absent or not a text.
std::string text_member(const json_t *object, const char *name, std::string_view fallback = {});

std::string to_compact_text(const json_t *value);

// Parses a JSON text; throws std::runtime_error naming `label` on failure.
json_ptr parse_json_text(std::string_view text, const std::string &label);

// Reads a JSON file; throws std::runtime_error naming the file on failure.
json_ptr load_json_file(const std::filesystem::path &file);

// Replaces the file whole (written beside it, then renamed), with the given
// permission bits, so a reader never sees half a file.
void save_json_file(const std::filesystem::path &file, const json_t *value,
                    std::filesystem::perms mode);

} // namespace ferncove_emulator
