#include "listener.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ferncove_emulator {
namespace {

void set_flag(int sock, int level, int option) {
    const int on = 1;
    setsockopt(sock, level, option, &on, sizeof on);
}

// httplib's own options add SO_REUSEPORT, with which a second emulator
// started on the same port would bind too and take half of the connections.
// SO_REUSEADDR alone still allows a restart while old connections linger.
void own_port_options(socket_t sock) {
    set_flag(sock, SOL_SOCKET, SO_REUSEADDR);
}

} // namespace

std::string bind_failure_reason(int error) {
    if (error == EADDRINUSE)
        return "the port is in use by another program";
    if (error == EACCES)
        return "this port needs privileges";
    if (error == EADDRNOTAVAIL)
        return "this address is not one of this machine's";
    return error == 0 ? "the address could not be bound" : std::strerror(error);
}

void use_own_port(httplib::Server &server) {
    // An answer is written in several pieces; with Nagle's algorithm on, the
    // last waits for the client's delayed acknowledgement, some 40 ms per
    // request. Accepted sockets inherit the option from the listening one.
    server.set_tcp_nodelay(true);
    server.set_socket_options(own_port_options);
}

std::string printable_address(const std::string &host, int port) {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

int bind_or_explain(httplib::Server &server, const std::string &host, int port) {
    errno = 0;
    const int bound =
        port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
    if (bound > 0)
        return bound;
    const int error = errno;
    throw std::runtime_error("cannot listen on " + printable_address(host, port) + ": " +
                             bind_failure_reason(error));
}

} // namespace ferncove_emulator
