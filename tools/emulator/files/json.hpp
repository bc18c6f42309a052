// Reading and writing the emulator's JSON: answers, state files. Values are
// owned and built with the tools' shared helpers.
#pragma once

#include "json_values.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ferncove_emulator {

using ferncove_support::append;
using ferncove_support::json_ptr;
using ferncove_support::json_text;
using ferncove_support::new_array;
using ferncove_support::new_object;
using ferncove_support::optional_json;
using ferncove_support::owned;
using ferncove_support::set;

// The member's text, or `fallback` when it is absent or not a text.
std::string text_member(const json_t *object, const char *name, std::string_view fallback = {});

// The member's text, or nothing when it is absent or not a text.
std::optional<std::string> optional_text(const json_t *object, const char *name);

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
