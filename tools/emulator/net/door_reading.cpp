// Reading a connection's requests: the TLS handshake, the head, and the
// body by its framing, until the request is handed to a worker.
#include "net/door_connection.hpp"
#include "net/door_stream.hpp"
#include "net/range_headers.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string_view>

namespace ferncove_emulator {
namespace {

constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";

} // namespace

void front_door::read_head(connection &client) {
    if (!client.handshaken && !client.ssl) {
        // TLS state, some tens of kilobytes, is made only once the client
        // has sent something: a connection that sends nothing costs its
        // descriptor and this record alone.
        char first = 0;
        const ssize_t peeked = ::recv(client.fd, &first, 1, MSG_PEEK);
        if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        client.ssl = peeked > 0 ? SSL_new(tls_) : nullptr;
        if (!client.ssl || SSL_set_fd(client.ssl, client.fd) != 1)
            return close_connection(client);
        SSL_set_accept_state(client.ssl);
        // Answers are written as the socket takes them, from a window that
        // may move between tries.
        SSL_set_mode(client.ssl, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                     SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }
    if (!client.handshaken) {
        ERR_clear_error();
        const int done = SSL_do_handshake(client.ssl);
        if (done != 1) {
            const int error = SSL_get_error(client.ssl, done);
            if (error == SSL_ERROR_WANT_READ)
                return watch(client, EPOLLIN);
            if (error == SSL_ERROR_WANT_WRITE)
                return watch(client, EPOLLOUT);
            return close_connection(client);
        }
        client.handshaken = true;
        watch(client, EPOLLIN);
    }
    char block[read_block]; // what is read, kept or not
    for (;;) {
        // Looked at before reading more, as a kept-alive connection may
        // hold a whole next request already.
        const size_t from = client.scanned;
        if (client.line_end == std::string::npos) {
            const size_t end = client.buffer.find('\n', from);
            if (end != std::string::npos) {
                client.line_end = end;
                client.line_start = end + 1;
            }
            if (std::min(end, client.buffer.size()) > limits_.request_line_bytes)
                return answer_and_close(client, "414 URI Too Long");
        }
        if (client.line_end != std::string::npos) {
            // A blank line ends the head: "\n\n" or "\n\r\n".
            size_t head_end = std::string::npos;
            bool line_too_long = false;
            for (size_t at = client.buffer.find(
                     '\n', std::max(client.line_end + 1, from >= 2 ? from - 2 : 0));
                 at != std::string::npos; at = client.buffer.find('\n', at + 1)) {
                if (at >= client.line_start) {
                    line_too_long |= at - client.line_start > limits_.header_line_bytes;
                    client.line_start = at + 1;
                }
                const char before = client.buffer[at - 1];
                if (before == '\n' || (before == '\r' && client.buffer[at - 2] == '\n')) {
                    head_end = at + 1;
                    break;
                }
            }
            if (head_end == std::string::npos)
                line_too_long |=
                    client.buffer.size() - client.line_start > limits_.header_line_bytes;
            if (line_too_long)
                return answer_and_close(client, "431 Request Header Fields Too Large");
            if (head_end != std::string::npos && head_end <= limits_.head_bytes)
                return begin_request(client, head_end);
            if (std::min(head_end, client.buffer.size()) > limits_.head_bytes)
                return answer_and_close(client, "431 Request Header Fields Too Large");
        }
        client.scanned = client.buffer.size();
        // Read at most what the bounds leave room for, and a byte more.
        const size_t room =
            limits_.head_bytes + 1 - std::min(client.buffer.size(), limits_.head_bytes);
        // Read here first, so that a connection with nothing to read
        // keeps no buffer.
        bool again = false, wants_write = false;
        const ssize_t got = read_some(client.fd, client.ssl, block, std::min(room, sizeof block),
                                      again, wants_write);
        if (got > 0)
            client.buffer.append(block, static_cast<size_t>(got));
        if (again)
            return watch(client, wants_write ? EPOLLOUT : EPOLLIN);
        if (got <= 0)
            return close_connection(client);
    }
}

void front_door::begin_request(connection &client, size_t head_end) {
    if (client.ssl)
        SSL_clear_mode(client.ssl, SSL_MODE_RELEASE_BUFFERS);
    const std::optional<request_head> head =
        read_request_head(std::string_view(client.buffer).substr(0, head_end));
    const size_t kept_end = drop_set_aside_headers(client.buffer, client.line_end, head_end);
    client.job = std::make_unique<exchange>();
    client.job->client = &client;
    client.job->fd = client.fd;
    client.job->head = client.buffer.substr(0, kept_end);
    std::string rest = client.buffer.substr(kept_end);
    client.buffer.clear();
    client.drain_left = drained_bytes_limit;
    // The last request a connection may carry says so in its answer.
    client.job->close = ++client.requests >= limits_.requests_per_connection;

    const body_framing framing = head ? head->framing : body_framing{body_framing::unclear};
    if (framing.kind == body_framing::none) {
        client.buffer = std::move(rest); // the next request, if any
        return hand_over(client, false);
    }
    // Refused from its head: the body is never read, and what arrived of
    // it already is dropped with the rest, so no byte of it can be taken
    // for a request. httplib answers from the head alone.
    if (framing.kind == body_framing::unclear ||
        (framing.kind == body_framing::length && framing.bytes > limits_.body_bytes) ||
        (handler_.refuses_body && handler_.refuses_body(head->request))) {
        client.job->close = true;
        return hand_over(client, true);
    }
    client.at = door_phase::body;
    client.framing = framing.kind;
    client.body_left = framing.bytes;
    if (framing.kind == body_framing::chunked)
        client.chunks.emplace(limits_.body_bytes);
    if (head->expects_continue) {
        client.out = continue_line;
        client.out_sent = 0;
    }
    progress_made(client);
    if (!rest.empty() && feed_body(client, rest.data(), rest.size()))
        return;
    read_body(client);
}

bool front_door::feed_body(connection &client, const char *bytes, size_t size) {
    exchange &job = *client.job;
    size_t taken = size;
    bool done = false, cut = false;
    if (client.framing == body_framing::length) {
        taken = static_cast<size_t>(std::min<uint64_t>(size, client.body_left));
        client.body_left -= taken;
        done = client.body_left == 0;
    } else {
        taken = client.chunks->feed(std::string_view(bytes, size));
        done = client.chunks->state() == chunked_framing::complete;
        if (client.chunks->state() == chunked_framing::too_large) {
            // As much again is dropped, so that the client still sending
            // reads the refusal.
            client.drain_left = limits_.body_bytes;
            cut = true;
        } else if (client.chunks->state() == chunked_framing::malformed) {
            // None of it is handed on: httplib's reading of it might differ.
            job.body = byte_spool();
            client.job->close = true;
            hand_over(client, true);
            return true;
        }
    }
    if (!job.body.append(bytes, taken))
        cut = true; // no room to keep it
    if (cut) {
        job.close = true;
        hand_over(client, true);
        return true;
    }
    if (!done)
        return false;
    client.buffer.assign(bytes + taken, size - taken); // the next request, if any
    hand_over(client, false);
    return true;
}

void front_door::read_body(connection &client) {
    while (client.out_sent < client.out.size()) {
        bool again = false, wants_read = false;
        const ssize_t sent = write_some(client.fd, client.ssl, client.out.data() + client.out_sent,
                                        client.out.size() - client.out_sent, again, wants_read);
        if (sent > 0) {
            client.out_sent += static_cast<size_t>(sent);
            continue;
        }
        if (again)
            return watch(client, wants_read ? EPOLLIN : EPOLLOUT);
        return close_connection(client);
    }
    client.out.clear();
    client.out_sent = 0;
    char block[read_block];
    for (;;) {
        bool again = false, wants_write = false;
        const ssize_t got =
            read_some(client.fd, client.ssl, block, sizeof block, again, wants_write);
        if (got > 0) {
            progress_made(client);
            if (feed_body(client, block, static_cast<size_t>(got)))
                return;
            continue;
        }
        if (again)
            return watch(client, wants_write ? EPOLLOUT : EPOLLIN);
        // The client ended, or failed, before the end of its body.
        client.job->close = true;
        return hand_over(client, true);
    }
}
} // namespace ferncove_emulator
