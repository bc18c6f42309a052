// Only the kernel's headers here: its struct tcp_info has the byte counts
// that the C library's copy lacks.
#include "socket_bytes.hpp"

#include "unique_fd.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ferncove_cli_test {

namespace {

using ferncove_support::unique_fd;

// What the kernel says of the one established TCP connection to `port` on
// loopback: the child's connection to the proxy.
std::optional<tcp_info> info_of_connection_to(int port) {
    const unique_fd link(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!link)
        throw std::runtime_error("no sock_diag netlink socket");
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // The dump lists the established IPv4 TCP sockets; the port is matched on the replies below,
    // not in the request.
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.body.sdiag_family = AF_INET;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = 1u << 1; // TCP_ESTABLISHED
    // Attribute numbers start at 1 and the mask's bits at 0, hence the minus one.
    request.body.idiag_ext = 1u << (INET_DIAG_INFO - 1);
    if (send(link.get(), &request, sizeof request, 0) < 0)
        throw std::runtime_error("sock_diag request refused");

    std::optional<tcp_info> found;
    alignas(nlmsghdr) char buffer[32 * 1024];
    // A dump can span several datagrams, so a match does not end the loop: it reads on until
    // NLMSG_DONE, and an answer that stops before that throws.
    for (;;) {
        ssize_t got = recv(link.get(), buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            throw std::runtime_error("sock_diag answer cut short");
        for (auto *h = reinterpret_cast<nlmsghdr *>(buffer); NLMSG_OK(h, got);
             h = NLMSG_NEXT(h, got)) {
            if (h->nlmsg_type == NLMSG_DONE)
                return found;
            if (h->nlmsg_type == NLMSG_ERROR)
                throw std::runtime_error("sock_diag refused the dump");
            const auto *message = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
            // The port arrives in network order. Only the connecting side has `port` as its remote
            // port; the accepted end has it as its local one and is passed over.
            if (ntohs(message->id.idiag_dport) != port)
                continue;
            int left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *message));
            for (auto *a = reinterpret_cast<rtattr *>(const_cast<inet_diag_msg *>(message + 1));
                 RTA_OK(a, left); a = RTA_NEXT(a, left)) {
                if (a->rta_type != INET_DIAG_INFO)
                    continue;
                tcp_info info{};
                // Kernel and header may disagree on the size of tcp_info. Copying the smaller of
                // the two sizes stays inside both, and fields the kernel did not send keep the
                // zeros of info{}.
                std::memcpy(&info, RTA_DATA(a), std::min<std::size_t>(RTA_PAYLOAD(a), sizeof info));
                found = info;
            }
        }
    }
}

} // namespace

std::optional<std::uint64_t> bytes_written_to(int port) {
    const std::optional<tcp_info> info = info_of_connection_to(port);
    if (!info)
        return std::nullopt;
    // tcpi_bytes_sent counts retransmitted bytes again. With 1000 sent, 200 of them
    // retransmissions, and 50 still queued, the result is 850.
    return info->tcpi_bytes_sent - info->tcpi_bytes_retrans + info->tcpi_notsent_bytes;
}

} // namespace ferncove_cli_test
