// The service's HTTP API, answered from a site_store.
#pragma once

#include "store/site_store.hpp"

#include <httplib.h>

#include <cstdint>

namespace ferncove_emulator {

// Installs the endpoints, the answers for unknown ones and a request log on
// stderr that shows method, path and status, never a header or a key.
// A request body, declared or chunked, may hold at most `largest_body`
// bytes; it is read only once the key and the headers have been accepted.
void install_api(httplib::Server &server, site_store &store, uint64_t largest_body);

// Whether a request with a body is refused from its head alone: an unknown
// endpoint, a wrong or missing key, a compressed body, a declared length
// over the limit. The server's own routing refuses it the same way; the
// body is then not read at all.
bool refused_before_body(const httplib::Request &request, const site_store &store,
                         uint64_t largest_body);

// To be run on each request of the server once its head is parsed, before
// it is routed (handed_server's request setup): an upload's form is split
// by the emulator itself, from the raw body, so its Content-Type is set
// aside where httplib does not look for it.
void prepare_api_request(httplib::Request &request);

} // namespace ferncove_emulator
