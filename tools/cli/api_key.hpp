// Where the API key comes from: a key file named on the command line, or
// the environment. Never from an argument of its own, which other users of
// the machine could read in the process list.
#pragma once

#include <optional>
#include <string>

namespace ferncove_cli {

inline constexpr const char *key_variable = "FERNCOVE_API_KEY";

// The key without the line ending(s) that editors and `echo` leave behind.
std::string without_trailing_newlines(std::string text);

// The key from `key_file` when one is named, else from `environment_value`
// (the value of FERNCOVE_API_KEY, or null). Throws failure: local_file when
// the key file cannot be read, missing_key when there is no key, it is
// empty, or it holds a control byte (which could never be sent).
std::string read_api_key(const std::optional<std::string> &key_file, const char *environment_value);

} // namespace ferncove_cli
