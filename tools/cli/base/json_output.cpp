/*
 * Builds the JSON values the tool prints and serialises them with one fixed set of flags.
 */
#include "base/json_output.hpp"

#include "base/terminal_text.hpp"

namespace ferncove_cli {

json_ptr json_text(const std::optional<std::string> &text) {
    return ferncove_support::optional_json(text ? std::optional(valid_utf8(*text)) : std::nullopt);
}

json_ptr error_json(int status, const std::string &message) {
    json_ptr error = new_object();
    set(*error, "status", json_ptr(json_integer(status)));
    set(*error, "message", json_text(message));
    return error;
}

std::string dump(const json_t &value) {
    // JSON_ENCODE_ANY lets a bare text, number or null be the outermost value, which jansson
    // otherwise refuses.
    return ferncove_support::dumped(value, JSON_INDENT(2) | JSON_PRESERVE_ORDER | JSON_ENCODE_ANY) +
           '\n';
}

} // namespace ferncove_cli
