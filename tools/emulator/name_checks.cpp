/*
 * Checks site paths and site names as text alone, without looking at the file system.
 */
#include "name_checks.hpp"

#include "printable.hpp"

#include <climits>

namespace ferncove_emulator {
namespace {

bool is_safe_segment(std::string_view segment) {
    return !segment.empty() && segment.size() <= NAME_MAX && segment != "." && segment != "..";
}

} // namespace

bool is_safe_site_path(std::string_view path) {
    // PATH_MAX counts the terminating null, so a path of exactly that size is already too long.
    if (path.size() >= PATH_MAX || !is_valid_utf8(path))
        return false;
    for (const char c : path) {
        if (c == '\\' || is_control_byte(c))
            return false;
    }
    // Empty segments are refused, so "", "/a", "a/" and "a//b" all fail; the last segment has no
    // slash, and substr(0, npos) takes it whole.
    while (true) {
        const size_t slash = path.find('/');
        if (!is_safe_segment(path.substr(0, slash)))
            return false;
        if (slash == std::string_view::npos)
            return true;
        path.remove_prefix(slash + 1);
    }
}

bool is_valid_site_name(std::string_view name) {
    if (name.empty() || name.size() > 32)
        return false;
    for (const char c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!allowed)
            return false;
    }
    return true;
}

} // namespace ferncove_emulator
