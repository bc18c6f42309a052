/*
 * Makes JSON values for the tool's output with Jansson and turns a finished value into indented
 * text ending in a newline.
 */
#include "json_output.hpp"

#include "terminal_text.hpp"

#include <cstdlib>
#include <memory>
#include <new>

namespace ferncove_cli {

// A missing text stays missing; one that is there passes through valid_utf8 first, since Jansson
// refuses strings that are not UTF-8.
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
    struct free_deleter {
        void operator()(char *text) const noexcept { std::free(text); }
    };
    // JSON_ENCODE_ANY lets a bare string or null be written too; without it json_dumps takes only
    // arrays and objects.
    const std::unique_ptr<char, free_deleter> text(
        json_dumps(&value, JSON_INDENT(2) | JSON_PRESERVE_ORDER | JSON_ENCODE_ANY));
    if (!text)
        throw std::bad_alloc();
    return std::string(text.get()) + '\n';
}

} // namespace ferncove_cli
