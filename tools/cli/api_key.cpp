/*
 * Gets the API key from one source, strips its line endings and checks that it can be used.
 * read_api_key picks the source and remembers its name, so that the later checks can say where a
 * bad key came from. Both sources go through the same checks.
 */
#include "api_key.hpp"

#include "failure.hpp"
#include "push_plan.hpp"
#include "terminal_text.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

namespace ferncove_cli {

std::string without_trailing_newlines(std::string text) {
    // Strips either character in any mix, so "abc\r\n" loses the '\n' first, then the '\r', and
    // gives "abc".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

namespace {

std::string read_key_file(const std::string &path) {
    if (const auto reason = unreadable_reason(path))
        throw failure(failure_kind::local_file, "cannot read key file " + path + ": " + *reason);
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw failure(failure_kind::local_file, "cannot read key file " + path);
    std::ostringstream contents;
    contents << in.rdbuf();
    // Only bad() is tested: an empty file sets the fail bit on the output stream, not on this one,
    // and goes on as an empty string for read_api_key to reject.
    if (in.bad())
        throw failure(failure_kind::local_file, "cannot read key file " + path);
    return contents.str();
}

bool holds_control_byte(const std::string &key) {
    return std::any_of(key.begin(), key.end(),
                       [](char ch) { return is_c0_or_del(static_cast<unsigned char>(ch)); });
}

} // namespace

std::string read_api_key(const std::optional<std::string> &key_file,
                         const char *environment_value) {
    std::string source;
    std::string key;
    // A named file wins over the environment, and a failure to read it does not fall back to the
    // variable.
    if (key_file) {
        source = "the key file " + *key_file;
        key = without_trailing_newlines(read_key_file(*key_file));
    } else if (environment_value != nullptr) {
        source = key_variable;
        key = without_trailing_newlines(environment_value);
    } else {
        throw failure(failure_kind::missing_key, std::string("no API key: set ") + key_variable +
                                                     " or name a file with --key-file");
    }
    // Checked after stripping, so a source holding nothing but line endings counts as empty.
    if (key.empty())
        throw failure(failure_kind::missing_key, "no API key: " + source + " is empty");
    if (holds_control_byte(key))
        throw failure(failure_kind::missing_key,
                      "unusable API key: " + source + " holds a control byte");
    return key;
}

} // namespace ferncove_cli
