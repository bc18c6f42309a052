// A read-only preview of the sites over plain HTTP, on loopback only.
//
// Each site is its own origin, http://NAME.localhost:PORT/, so that a page's
// root-relative links (/css/site.css) stay inside its site. A request's path
// names a file below STATE/sites/NAME/files/; a folder answers its
// index.html, and nothing else is ever shown: no folder listings, no links
// followed at any level, no special files. Any other host name than a
// site's, 127.0.0.1, [::1] or localhost is refused, so that a page elsewhere
// whose name was made to point at loopback cannot read a site through it.
//
// Names below .localhost are not resolved everywhere (the C library's
// resolver, and so most command-line clients, leave them out), so each
// site is also shown on a port of its own, where 127.0.0.1, [::1] and
// localhost name that site: http://127.0.0.1:SITE_PORT/ opens in any
// client, its root-relative links staying inside the site as well.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace ferncove_emulator {

// http://name.localhost:PORT/, the site's name in lower case as browsers
// send it; without the port when it is "".
std::string site_origin(const std::string &site, const std::string &port);

// Each site's own preview port, by site name.
using site_ports = std::map<std::string, int>;

// The preview of every site at its NAME.localhost name, and at the loopback
// names a page of links to each, both of its addresses.
void install_preview(httplib::Server &server, const std::filesystem::path &state,
                     site_ports own_ports = {});

// The preview of one site on a port of its own: at the loopback names and
// at its NAME.localhost name.
void install_site_preview(httplib::Server &server, const std::filesystem::path &state,
                          const std::string &site);

// The Content-Type for a file name, from its extension.
std::string_view content_type_for(std::string_view file_name);

} // namespace ferncove_emulator
