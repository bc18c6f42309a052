// The JSON the tool writes for scripts (--json, and the record of what was
// pushed): the shared builders, plus the two choices made for all of it.
#pragma once

#include <optional>
#include <string>

#include <jansson.h>

#include "json_values.hpp"

namespace ferncove_cli {

using ferncove_support::append;
using ferncove_support::json_ptr;
using ferncove_support::new_array;
using ferncove_support::new_object;
using ferncove_support::set;

// A JSON text, or null for none. Bytes that are not UTF-8 (possible in
// local file names) are shown as U+FFFD, since JSON cannot carry them.
json_ptr json_text(const std::optional<std::string> &text);

// {"status": STATUS, "message": MESSAGE}: the "error" member of what
// --json prints for a failure.
json_ptr error_json(int status, const std::string &message);

// Serialises `value`, indented, members in the order set, with a final
// newline.
std::string dump(const json_t &value);

} // namespace ferncove_cli
