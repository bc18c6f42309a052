// The service's HTTP API, answered from a site_store.
#pragma once

#include "site_store.hpp"

#include <httplib.h>

namespace ferncove_emulator {

// Installs the endpoints, the answers for unknown ones and a request log on
// stderr that shows method, path and status, never a header or a key.
void install_api(httplib::Server &server, site_store &store);

} // namespace ferncove_emulator
