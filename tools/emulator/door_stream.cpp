/*
 * Moves bytes over a socket, plain when there is no SSL object and through OpenSSL otherwise. A
 * call is tried first, and poll waits only when it could make no progress, so the descriptor has
 * to be non-blocking: a blocking one would wait inside recv or send, past the limit. The stream
 * serves the bytes received earlier before it touches the socket, and remembers any failure so
 * that its owner can drop the connection. read_some itself does not wait, which lets the front
 * door's event loop call it too.
 */
#include "door_stream.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ferncove_emulator {
namespace {

// The address `get` (getpeername or getsockname) gives for the socket, as
// numbers.
template <typename Get> void address_of(int fd, Get get, std::string &ip, int &port) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    char host[NI_MAXHOST] = "";
    char service[NI_MAXSERV] = "";
    // On failure ip and port keep what the caller put in them.
    if (get(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0 &&
        getnameinfo(reinterpret_cast<sockaddr *>(&address), length, host, sizeof host, service,
                    sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        ip = host;
        port = std::atoi(service);
    }
}

} // namespace

int milliseconds_of(std::chrono::milliseconds span) {
    // poll takes a negative timeout as no limit at all, so a span of -5 ms becomes 0, which looks
    // once and returns.
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(span.count(), 0));
}

bool wait_for(int fd, short events, std::chrono::milliseconds limit) {
    pollfd one{fd, events, 0};
    for (;;) {
        const int ready = ::poll(&one, 1, milliseconds_of(limit));
        // poll also counts an error or a hang-up as ready, so true means that the next call will
        // not block, not that it will succeed.
        if (ready >= 0)
            return ready > 0;
        if (errno != EINTR)
            return false;
    }
}

ssize_t read_some(int fd, SSL *ssl, char *into, size_t size, bool &again, bool &wants_write) {
    again = wants_write = false;
    if (!ssl) {
        const ssize_t got = ::recv(fd, into, size, 0);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            again = true;
        return got;
    }
    // SSL_get_error also looks at this thread's error queue, where an entry left by an earlier
    // call would make this result look like a failure.
    ERR_clear_error();
    // SSL_read takes an int, so the size is capped before the cast could overflow.
    const int got = SSL_read(ssl, into, static_cast<int>(std::min<size_t>(size, 1 << 30)));
    if (got > 0)
        return got;
    const int error = SSL_get_error(ssl, got);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        again = true;
        // TLS may have to send before it can read on; waiting for input would then stall until the
        // limit.
        wants_write = error == SSL_ERROR_WANT_WRITE;
        return -1;
    }
    // Only the peer's close_notify counts as an orderly end; a connection cut without it is an
    // error.
    return error == SSL_ERROR_ZERO_RETURN ? 0 : -1;
}

bool send_all(int fd, SSL *ssl, const char *data, size_t size, std::chrono::milliseconds limit) {
    while (size > 0) {
        bool wants_read = false;
        ssize_t sent = -1;
        if (!ssl) {
            sent = ::send(fd, data, size, MSG_NOSIGNAL);
            if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return false;
        } else {
            ERR_clear_error();
            // After a WANT error data and size are unchanged, so the next round repeats the same
            // arguments, as OpenSSL requires of a retry.
            const int wrote =
                SSL_write(ssl, data, static_cast<int>(std::min<size_t>(size, 1 << 20)));
            if (wrote > 0) {
                sent = wrote;
            } else {
                const int error = SSL_get_error(ssl, wrote);
                if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ)
                    return false;
                wants_read = error == SSL_ERROR_WANT_READ;
            }
        }
        if (sent > 0) {
            data += sent;
            size -= static_cast<size_t>(sent);
        } else if (!wait_for(fd, wants_read ? POLLIN : POLLOUT, limit)) {
            return false;
        }
    }
    return true;
}

bool door_stream::is_readable() const {
    // Bytes in the buffer or already decrypted by OpenSSL raise no event on the socket, so they
    // are looked at before poll.
    return offset_ < buffer_.size() || (ssl_ && SSL_pending(ssl_) > 0) ||
           wait_for(fd_, POLLIN, stall_);
}

bool door_stream::is_writable() const {
    return wait_for(fd_, POLLOUT, stall_);
}

ssize_t door_stream::read(char *into, size_t size) {
    if (offset_ < buffer_.size()) {
        // With 10 bytes buffered, offset_ at 4 and room for 100, this gives 6. The destructor
        // later erases what was taken, leaving a pipelined next request in the buffer.
        const size_t taken = std::min(size, buffer_.size() - offset_);
        std::memcpy(into, buffer_.data() + offset_, taken);
        offset_ += taken;
        return static_cast<ssize_t>(taken);
    }
    for (;;) {
        bool again = false, wants_write = false;
        const ssize_t got = read_some(fd_, ssl_, into, size, again, wants_write);
        if (!again) {
            // An end of the stream counts as failed too, since no further request can follow on
            // it.
            failed_ |= got <= 0;
            return got;
        }
        if (!wait_for(fd_, wants_write ? POLLOUT : POLLIN, stall_)) {
            failed_ = true;
            return -1; // no progress for too long
        }
    }
}

ssize_t door_stream::write(const char *data, size_t size) {
    if (send_all(fd_, ssl_, data, size, stall_))
        return static_cast<ssize_t>(size);
    // Part of the data may be out already, so the connection cannot be used for another answer.
    failed_ = true;
    return -1;
}

void door_stream::get_remote_ip_and_port(std::string &ip, int &port) const {
    address_of(fd_, ::getpeername, ip, port);
}

void door_stream::get_local_ip_and_port(std::string &ip, int &port) const {
    address_of(fd_, ::getsockname, ip, port);
}

} // namespace ferncove_emulator
