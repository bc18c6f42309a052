/*
 * Bridges Jansson values and C++ strings, and loads and saves JSON files through the file helpers.
 * Loading reads the whole text before parsing it, and saving builds the whole text before the file
 * is touched.
 */
#include "files/json.hpp"

#include "files/file_reading.hpp"
#include "files/file_writing.hpp"

#include <new>
#include <stdexcept>

namespace ferncove_emulator {

std::string text_member(const json_t *object, const char *name, std::string_view fallback) {
    const json_t *member = json_object_get(object, name);
    // An absent member comes back as null, which json_is_string takes as not a string, so both
    // cases end in the fallback.
    if (!json_is_string(member))
        return std::string(fallback);
    // The length is passed along because a NUL inside the text would otherwise cut it short.
    return std::string(json_string_value(member), json_string_length(member));
}

std::optional<std::string> optional_text(const json_t *object, const char *name) {
    const json_t *member = json_object_get(object, name);
    if (!json_is_string(member))
        return std::nullopt;
    return std::string(json_string_value(member), json_string_length(member));
}

std::string to_compact_text(const json_t *value) {
    // JSON_ENCODE_ANY lets a lone string or number be written, not just an object or array.
    return ferncove_support::dumped(*value, JSON_COMPACT | JSON_ENCODE_ANY);
}

json_ptr parse_json_text(std::string_view text, const std::string &label) {
    json_error_t error;
    // With no flags Jansson takes only an object or array as the root and refuses text after it,
    // so "5" alone throws.
    json_ptr root(json_loadb(text.data(), text.size(), 0, &error));
    if (!root)
        throw std::runtime_error(label + ":" + std::to_string(error.line) + ": " + error.text);
    return root;
}

json_ptr load_json_file(const std::filesystem::path &file) {
    return parse_json_text(read_file(file), file.string());
}

void save_json_file(const std::filesystem::path &file, const json_t *value,
                    std::filesystem::perms mode) {
    std::string text = to_compact_text(value);
    text += '\n';
    replace_file(file, text, mode);
}

} // namespace ferncove_emulator
