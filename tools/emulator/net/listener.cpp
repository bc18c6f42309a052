/*
 * Turns bind errors and addresses into text for a person to read.
 */
#include "net/listener.hpp"

#include <cerrno>
#include <cstring>

namespace ferncove_emulator {

std::string bind_failure_reason(int error) {
    if (error == EADDRINUSE)
        return "the port is in use by another program";
    if (error == EACCES)
        return "this port needs privileges";
    if (error == EADDRNOTAVAIL)
        return "this address is not one of this machine's";
    // Zero means no errno was recorded, and strerror would describe it as success.
    return error == 0 ? "the address could not be bound" : std::strerror(error);
}

std::string printable_address(const std::string &host, int port) {
    // Only an IPv6 host contains a colon; the brackets keep its colons apart from the port's.
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

} // namespace ferncove_emulator
