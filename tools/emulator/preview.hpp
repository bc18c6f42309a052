// A read-only preview of the sites over plain HTTP, on loopback only.
//
// Each site is its own origin, http://NAME.localhost:PORT/, so that a page's
// root-relative links (/css/site.css) stay inside its site. A request's path
// names a file below STATE/sites/NAME/files/; a folder answers its
// index.html, and nothing else is ever shown: no folder listings, no links
// followed at any level, no special files. Any other host name than a
// site's, 127.0.0.1, [::1] or localhost is refused, so that a page elsewhere
// whose name was made to point at loopback cannot read a site through it.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <string_view>

namespace ferncove_emulator {

void install_preview(httplib::Server &server, const std::filesystem::path &state);

// The Content-Type for a file name, from its extension.
std::string_view content_type_for(std::string_view file_name);

} // namespace ferncove_emulator
