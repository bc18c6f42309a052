#include "checks.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace ferncove_emulator {
namespace {

bool is_control_byte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

bool is_safe_segment(std::string_view segment) {
    return !segment.empty() && segment != "." && segment != "..";
}

} // namespace

bool is_safe_site_path(std::string_view path) {
    for (const char c : path) {
        if (c == '\\' || is_control_byte(c))
            return false;
    }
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

bool is_loopback_address(const char *address) {
    in_addr v4{};
    if (inet_pton(AF_INET, address, &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, address, &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

} // namespace ferncove_emulator
