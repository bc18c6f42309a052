// Listening sockets of the emulator's servers.
#pragma once

#include <httplib.h>

#include <string>

namespace ferncove_emulator {

// Makes the server's sockets answer promptly and keep their port to
// themselves: TCP_NODELAY on, and SO_REUSEADDR without SO_REUSEPORT, so that
// a port another program listens on is refused instead of shared.
void use_own_port(httplib::Server &server);

// Why a listening socket could not be bound, for an errno.
std::string bind_failure_reason(int error);

// "127.0.0.1:8443", "[::1]:8443".
std::string printable_address(const std::string &host, int port);

// Binds the server to the host and port (0: a free one) and answers the
// port; throws a std::runtime_error that says why when it cannot.
int bind_or_explain(httplib::Server &server, const std::string &host, int port);

} // namespace ferncove_emulator
