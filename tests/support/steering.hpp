// Steering for the library's transfers inside the test binary. The test
// executable defines curl_easy_init and curl_easy_perform itself; the
// library's calls reach these definitions first, which forward to libcurl's
// own after adjusting the handle:
// - every transfer to ferncove.net:443 connects to 127.0.0.1 at the port of
//   the server in use, and trusts the tests' CA, with every TLS check on;
// - handle creation can be made to fail, to reach the library's result 1.
#pragma once

#include <string>

namespace ferncove_test {

// The CA that every steered transfer trusts, made once per process.
class certificate_authority;
const certificate_authority &trusted_ca();

namespace steering {
void route_to(int port);
// The next `count` calls of curl_easy_init return null.
void fail_handle_creation(int count);
// How many transfers have been started since the process began.
long transfers_started();
} // namespace steering

} // namespace ferncove_test
