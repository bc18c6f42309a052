/*
 * Turns a non-blocking socket read or write, plain or through OpenSSL, into the same few outcomes:
 * a count, an end, try again, or failure. The stream class calls neither function: its read()
 * gives out the head from a string and then the body from a spool, and its write() appends to the
 * answer's spool. Its descriptor serves to look up the addresses of the two ends.
 */
#include "net/door_stream.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ferncove_emulator {
namespace {

constexpr size_t read_ahead_bytes = size_t{64} << 10;

// The address `get` (getpeername or getsockname) gives for the socket, as
// numbers.
template <typename Get> void address_of(int fd, Get get, std::string &ip, int &port) {
    // When either lookup fails, `ip` and `port` keep what the caller put in them.
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    char host[NI_MAXHOST] = "";
    char service[NI_MAXSERV] = "";
    if (get(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0 &&
        getnameinfo(reinterpret_cast<sockaddr *>(&address), length, host, sizeof host, service,
                    sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        ip = host;
        port = std::atoi(service);
    }
}

bool try_again(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

} // namespace

int milliseconds_of(std::chrono::milliseconds span) {
    // A negative span becomes 0, so a deadline already past polls at once; passed on as -1 it
    // would make epoll_wait() wait without end.
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(span.count(), 0, 1 << 30));
}

ssize_t read_some(int fd, SSL *ssl, char *into, size_t size, bool &again, bool &wants_write) {
    again = wants_write = false;
    if (!ssl) {
        const ssize_t got = ::recv(fd, into, size, 0);
        if (got < 0 && try_again(errno))
            again = true;
        return got;
    }
    // SSL_get_error() also looks at the thread's error queue, so an entry left by another
    // connection would make this one seem to have failed.
    ERR_clear_error();
    const int got = SSL_read(ssl, into, static_cast<int>(std::min<size_t>(size, 1 << 30)));
    if (got > 0)
        return got;
    const int error = SSL_get_error(ssl, got);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        again = true;
        wants_write = error == SSL_ERROR_WANT_WRITE;
        return -1;
    }
    // Only the peer's TLS closing alert counts as the end; a connection dropped without it is an
    // error.
    return error == SSL_ERROR_ZERO_RETURN ? 0 : -1;
}

ssize_t write_some(int fd, SSL *ssl, const char *data, size_t size, bool &again, bool &wants_read) {
    again = wants_read = false;
    if (!ssl) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && try_again(errno))
            again = true;
        return sent;
    }
    ERR_clear_error();
    const int wrote = SSL_write(ssl, data, static_cast<int>(std::min<size_t>(size, 1 << 20)));
    if (wrote > 0)
        return wrote;
    const int error = SSL_get_error(ssl, wrote);
    if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
        again = true;
        wants_read = error == SSL_ERROR_WANT_READ;
    }
    return -1;
}

ssize_t door_stream::read(char *into, size_t size) {
    if (offset_ < head_.size()) {
        const size_t taken = std::min<size_t>(size, head_.size() - offset_);
        std::memcpy(into, head_.data() + offset_, taken);
        offset_ += taken;
        return static_cast<ssize_t>(taken);
    }
    // True at the first body read too, as both are 0.
    if (ahead_at_ == ahead_.size()) {
        ahead_.resize(read_ahead_bytes);
        const size_t got = body_.read_at(offset_ - head_.size(), ahead_.data(), ahead_.size());
        ahead_.resize(got);
        ahead_at_ = 0;
        // Moves on by the whole block, while `ahead_at_` follows what the caller took. After a
        // head of 100 bytes and a block of 65,536 it is 65,636, so the next read starts at body
        // byte 65,536.
        offset_ += got;
        if (got == 0)
            return cut_short_ ? -1 : 0;
    }
    const size_t taken = std::min(size, ahead_.size() - ahead_at_);
    std::memcpy(into, ahead_.data() + ahead_at_, taken);
    ahead_at_ += taken;
    return static_cast<ssize_t>(taken);
}

ssize_t door_stream::write(const char *data, size_t size) {
    // One failed append fails every later write, so an answer with a gap is never taken for a
    // whole one.
    if (failed_ || !answer_.append(data, size)) {
        failed_ = true;
        return -1;
    }
    return static_cast<ssize_t>(size);
}

void door_stream::get_remote_ip_and_port(std::string &ip, int &port) const {
    address_of(fd_, ::getpeername, ip, port);
}

void door_stream::get_local_ip_and_port(std::string &ip, int &port) const {
    address_of(fd_, ::getsockname, ip, port);
}

} // namespace ferncove_emulator
