// Steering for the transfers of a test or benchmark executable. Linking the
// ferncove_steering target puts the one steering definition of
// curl_easy_perform (steer.cpp) into the executable, exported, so the
// library's calls reach it ahead of libcurl's:
// - every transfer to ferncove.net:443 connects to 127.0.0.1 at the port of
//   the server in use, and trusts the tests' CA, with every TLS check on;
// - before a route is set, every transfer fails: nothing reaches the real
//   service, and an executable whose steering is not the one the library
//   calls stops at start with a message;
// - handle creation can be made to fail, to reach the library's result 1;
// - a test can act as the next transfer starts, between a call's checks
//   and its request.
#pragma once

#include <functional>
#include <string>

namespace ferncove_support {
class certificate_authority;
}

namespace ferncove_test {

// The CA that every steered transfer trusts, made once per process.
const ferncove_support::certificate_authority &trusted_ca();

namespace steering {
void route_to(int port);
// The next `count` calls of curl_easy_init return null.
void fail_handle_creation(int count);
// Runs `action` once, as the next transfer starts: after the call made
// its checks and set the transfer up, before anything is sent.
void before_next_transfer(std::function<void()> action);
// How many transfers have been started since the process began.
long transfers_started();
} // namespace steering

} // namespace ferncove_test
