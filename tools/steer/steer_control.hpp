// The steering's own settings, for a program that links it and chooses its
// transfers' route itself instead of through the environment (see
// steer.cpp). The first call of any of these takes over from the
// environment for good: from then on a transfer fails unless a well-formed
// route has been set. Safe to call from any thread.
#pragma once

#include <functional>
#include <string>

namespace ferncove_support::steer {

// Stops reading the environment: with no route set, transfers fail.
void take_over();
// "HOST:PORT", under the same rules as FERNCOVE_CONNECT_TO.
void set_route(const std::string &host_port);
// Drops the route set: transfers fail until another is set.
void clear_route();
// The only authority the transfers trust, as PEM.
void set_ca_pem(const std::string &pem);
// How many transfers have been started since the process began.
long transfers_started();
// The next `count` calls of curl_easy_init return null, for a program's
// tests of its handling of a handle that cannot be made.
void fail_handle_creation(int count);
// Runs `action` once, as the next transfer starts (after everything its
// program set up for it, before anything is sent): a test changes the
// world between a call's checks and its request with it.
void before_next_transfer(std::function<void()> action);

} // namespace ferncove_support::steer
