// Reading the service's verdict out of the answer texts of upload and
// delete, and writing records for people (plain) and for scripts (JSON).
#pragma once

#include "push_plan.hpp"

#include <ferncove.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <jansson.h>

namespace ferncove_cli {

enum class verdict_kind { success, refused, unexpected };

struct verdict {
    verdict_kind kind = verdict_kind::unexpected;
    std::string message; // the service's "message" for a refusal, if any
};

// "result": "success" is a success, "result": "error" a refusal; any other
// answer, JSON or not, is unexpected.
verdict read_verdict(std::string_view answer);

// Throws failure (refused, with the service's message, or
// unexpected_answer) unless the answer is a success. `what` names the
// request, e.g. "upload".
void require_success(std::string_view answer, std::string_view what);

struct json_deleter {
    void operator()(json_t *value) const noexcept { json_decref(value); }
};
using json_ptr = std::unique_ptr<json_t, json_deleter>;

// A JSON text, or null for none. Bytes that are not UTF-8 (possible in
// local file names) are shown as U+FFFD, since JSON cannot carry them.
json_ptr json_text(const std::optional<std::string> &text);
// Builders that throw std::bad_alloc when jansson runs out of memory.
json_ptr new_object();
json_ptr new_array();
void set(json_t &object, const char *name, json_ptr value);
void append(json_t &array, json_ptr value);

// Serialises `value`, indented, with a final newline.
std::string dump(const json_t &value);

// The lines shown for people; every text from the service is shown() so
// that none can act on the terminal.
std::vector<std::string> info_plain(const ferncove::site_info &info);
std::string info_json(const ferncove::site_info &info);
// One path a line; entries without a path are left out.
std::vector<std::string> paths_plain(const std::vector<std::optional<std::string>> &paths);
std::string paths_json(const std::vector<std::optional<std::string>> &paths);

} // namespace ferncove_cli
