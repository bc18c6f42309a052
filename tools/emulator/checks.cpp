/*
 * Decides whether paths, site names and addresses are acceptable, and escapes text for showing.
 * The functions keep no state and refuse by returning false, without a reason. A path first passes
 * tests on the whole text, then is cut at its slashes and tested segment by segment.
 */
#include "checks.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace ferncove_emulator {

bool is_control_byte(char c) {
    return ferncove_support::is_c0_or_del(static_cast<unsigned char>(c));
}

bool holds_control_byte(std::string_view text) {
    return ferncove_support::holds_c0_or_del(text);
}

namespace {

bool is_safe_segment(std::string_view segment) {
    return !segment.empty() && segment.size() <= NAME_MAX && segment != "." && segment != "..";
}

} // namespace

bool is_safe_site_path(std::string_view path) {
    // PATH_MAX counts the closing NUL, so a path of exactly that size is already too long.
    if (path.size() >= PATH_MAX || !is_valid_utf8(path))
        return false;
    for (const char c : path) {
        if (c == '\\' || is_control_byte(c))
            return false;
    }
    // Empty segments are caught here: "a//b" gives "a", then "", and is refused, as are a leading
    // and a trailing slash.
    while (true) {
        const size_t slash = path.find('/');
        // Without a slash left, substr takes the whole rest, so the last segment is tested too
        // before the loop ends.
        if (!is_safe_segment(path.substr(0, slash)))
            return false;
        if (slash == std::string_view::npos)
            return true;
        path.remove_prefix(slash + 1);
    }
}

std::string printable(std::string_view text) {
    return ferncove_support::hex_escaped(text,
                                         ferncove_support::escaped_bytes::controls_and_broken_utf8);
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

bool is_loopback_address(const char *address) {
    in_addr v4{};
    if (inet_pton(AF_INET, address, &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, address, &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

} // namespace ferncove_emulator
