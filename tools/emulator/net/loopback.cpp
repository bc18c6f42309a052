/*
 * Accepts numeric loopback addresses; a name such as localhost parses as neither family and gives
 * false.
 */
#include "net/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace ferncove_emulator {

bool is_loopback_address(const char *address) {
    in_addr v4{};
    if (inet_pton(AF_INET, address, &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, address, &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

} // namespace ferncove_emulator
