// Checks of untrusted or operator-given names and addresses.
#pragma once

#include <string_view>

namespace ferncove_emulator {

// A destination path on a site: relative, '/'-separated, every segment
// non-empty and neither "." nor "..", with no backslash and no control
// byte. Such a path cannot leave the site's folder by itself; links are
// refused separately when the path is resolved.
bool is_safe_site_path(std::string_view path);

// Letters, digits, '-' and '_', 1 to 32 of them: usable as a folder name.
bool is_valid_site_name(std::string_view name);

// A numeric IPv4 address in 127.0.0.0/8, or ::1.
bool is_loopback_address(const char *address);

} // namespace ferncove_emulator
