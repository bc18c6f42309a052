// Where the API key comes from: a key file named on the command line, or
// the environment. Never from an argument of its own, which other users of
// the machine could read in the process list.
#pragma once

#include "base/file_identity.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace ferncove_cli {

inline constexpr const char *key_variable = "FERNCOVE_API_KEY";

// The largest key file read. A key is a few dozen bytes: a larger file is
// not a key file, and reading it whole could take any amount of memory.
inline constexpr std::size_t key_file_limit = 4096;

// The key without the line ending(s) that editors and `echo` leave behind.
std::string without_trailing_newlines(std::string text);

struct api_key {
    std::string key;
    // One line for the user, when the key file can be read by other users
    // of the machine; the key is used all the same.
    std::optional<std::string> warning;
    // The key file read, when the key came from one: push and upload
    // never send it.
    std::optional<file_identity> file;
};

// The key from `key_file` when one is named, else from `environment_value`
// (the value of FERNCOVE_API_KEY, or null). Throws failure: local_file when
// the key file cannot be read, missing_key when there is no key, it is
// empty, it holds a control byte (which could never be sent), or the key
// file is larger than key_file_limit.
api_key read_api_key(const std::optional<std::string> &key_file, const char *environment_value);

} // namespace ferncove_cli
