// Addresses and errors of the emulator's listening sockets.
#pragma once

#include <string>

namespace ferncove_emulator {

// Why a listening socket could not be bound, for an errno.
std::string bind_failure_reason(int error);

// "127.0.0.1:8443", "[::1]:8443".
std::string printable_address(const std::string &host, int port);

} // namespace ferncove_emulator
