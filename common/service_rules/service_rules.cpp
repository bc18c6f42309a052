/*
 * Checks a path against the service's rules and words the refusal. refused_path_reason() first
 * runs the checks over the whole path, then takes its parts one by one, and compares the length
 * last, so a path that breaks several rules gets the reason met first. The reasons are views of
 * string literals, so they outlive the path they were given for.
 */
#include "service_rules.hpp"

#include "text.hpp"

#include <algorithm>

namespace ferncove_support {

namespace {

constexpr std::string_view not_utf8 =
    "the name is not valid UTF-8, which the service's answers cannot carry";
constexpr std::string_view control_byte =
    "the name holds a control byte, which the service refuses in a file path";
constexpr std::string_view backslash =
    "the name holds a backslash, which the service refuses in a file path";
constexpr std::string_view empty_part =
    "the path has an empty part (a leading, trailing or doubled '/'), which the service refuses";
constexpr std::string_view dot_part =
    "the path has a part \".\" or \"..\", which the service refuses";
constexpr std::string_view long_part =
    "a part of the name is longer than 255 bytes, which the service refuses";
constexpr std::string_view long_path =
    "the path is 4096 bytes or longer, which the service refuses";

std::optional<std::string_view> refused_part_reason(std::string_view part) {
    if (part.empty())
        return empty_part;
    if (part == "." || part == "..")
        return dot_part;
    if (part.size() > longest_path_part)
        return long_part;
    return std::nullopt;
}

} // namespace

std::optional<std::string_view> refused_path_reason(std::string_view path) {
    if (!is_valid_utf8(path))
        return not_utf8;
    if (holds_c0_or_del(path))
        return control_byte;
    if (path.find('\\') != std::string_view::npos)
        return backslash;
    // The min turns "no slash left" into the end of the rest, so the last part is checked like the
    // others. For "a/" the first round takes "a" and leaves "", whose empty part is refused in the
    // second; an empty path is refused in the first.
    for (std::string_view rest = path;;) {
        const std::size_t slash = std::min(rest.find('/'), rest.size());
        if (const auto reason = refused_part_reason(rest.substr(0, slash)))
            return reason;
        if (slash == rest.size())
            break;
        rest.remove_prefix(slash + 1);
    }
    // Parts within their own limit can still add up: 16 parts of 255 bytes and 15 slashes make
    // 4095 bytes and pass, one byte more does not.
    if (path.size() >= path_length_limit)
        return long_path;
    return std::nullopt;
}

std::string quoted_path(std::string_view path) {
    // Appended rather than written as "\"" + text: g++ 12's optimiser warns
    // (-Wrestrict) about the inlined copy of that form, wrongly.
    std::string quoted(1, '"');
    quoted += hex_escaped(path, escaped_bytes::controls_and_broken_utf8);
    quoted += '"';
    return quoted;
}

std::string invalid_path_message(std::string_view path) {
    return quoted_path(path) + " is not a valid file path";
}

} // namespace ferncove_support
