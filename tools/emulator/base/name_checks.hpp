// Checks of untrusted or operator-given names: destination paths on a site
// and site names.
#pragma once

#include <string_view>

namespace ferncove_emulator {

// A destination path on a site that the service takes: the rules of
// service_rules.hpp, which the tool checks by before it sends (valid
// UTF-8, relative, '/'-separated, every segment non-empty, neither "." nor
// ".." and at most 255 bytes, the whole shorter than 4096, with no
// backslash and no control byte). Such a path cannot leave the site's
// folder by itself; links are refused separately when the path is
// resolved.
bool is_safe_site_path(std::string_view path);

// Letters, digits, '-' and '_', 1 to 32 of them: usable as a folder name.
bool is_valid_site_name(std::string_view name);

} // namespace ferncove_emulator
