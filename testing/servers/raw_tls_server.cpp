#include "raw_tls_server.hpp"

#include "certs.hpp"
#include "steering.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <utility>

namespace ferncove_test {
namespace {

using ferncove_support::parse_cert;
using ferncove_support::parse_key;
using ferncove_support::pem_pair;
using ferncove_support::pkey_ptr;
using ferncove_support::x509_ptr;

struct fd_owner {
    int fd;
    explicit fd_owner(int value) : fd(value) {}
    fd_owner(const fd_owner &) = delete;
    fd_owner &operator=(const fd_owner &) = delete;
    ~fd_owner() {
        if (fd >= 0)
            close(fd);
    }
};

struct ssl_ctx_deleter {
    void operator()(SSL_CTX *ctx) const noexcept { SSL_CTX_free(ctx); }
};
struct ssl_deleter {
    void operator()(SSL *ssl) const noexcept { SSL_free(ssl); }
};
using ssl_ctx_ptr = std::unique_ptr<SSL_CTX, ssl_ctx_deleter>;
using ssl_ptr = std::unique_ptr<SSL, ssl_deleter>;

// Every blocking step gives up after this long, so that a test whose client
// went away cannot leave the server thread stuck.
constexpr time_t io_limit_seconds = 30;

ssl_ctx_ptr make_context() {
    const pem_pair pems = trusted_ca().issue({"ferncove.net", {"ferncove.net"}});
    ssl_ctx_ptr ctx(SSL_CTX_new(TLS_server_method()));
    const x509_ptr cert = parse_cert(pems.cert_pem);
    const pkey_ptr key = parse_key(pems.key_pem);
    if (!ctx || SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1)
        throw std::runtime_error("raw test server: TLS set-up failed");
    return ctx;
}

// The one context all raw servers share, made once.
SSL_CTX *shared_context() {
    static const ssl_ctx_ptr ctx = make_context();
    return ctx.get();
}

void limit_blocking(int fd) {
    const timeval limit{io_limit_seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

int listen_on_loopback(int &port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        if (fd >= 0)
            close(fd);
        throw std::runtime_error("raw test server: cannot listen on 127.0.0.1");
    }
    port = ntohs(address.sin_port);
    return fd;
}

std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

size_t content_length_of(const std::string &head) {
    const std::string lower = lowercase(head);
    const size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos)
        return 0;
    return std::strtoul(lower.c_str() + at + 17, nullptr, 10);
}

// Reads the request head and its body, if any; false if the client went
// away first.
bool read_request(SSL *ssl) {
    std::string seen;
    char buffer[16384];
    size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        seen.append(buffer, static_cast<size_t>(n));
        head_end = seen.find("\r\n\r\n");
    }
    const size_t wanted = head_end + 4 + content_length_of(seen.substr(0, head_end + 2));
    while (seen.size() < wanted) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        seen.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

// False once the client stops taking bytes (it hung up).
bool write_all(SSL *ssl, const std::string &bytes, std::atomic<uint64_t> &written) {
    size_t done = 0;
    while (done < bytes.size()) {
        const int piece = static_cast<int>(std::min<size_t>(bytes.size() - done, 1 << 20));
        const int n = SSL_write(ssl, bytes.data() + done, piece);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
        written += static_cast<uint64_t>(n);
    }
    return true;
}

bool write_script(SSL *ssl, const std::vector<raw_part> &script, std::atomic<uint64_t> &written) {
    for (const raw_part &part : script) {
        for (uint64_t i = 0; i < part.times; ++i) {
            if (!write_all(ssl, part.bytes, written))
                return false;
        }
    }
    return true;
}

// Reads until the client closes too, once the server's side is closed, so
// that the client has taken every byte before the socket goes (closing with
// unread input would reset the connection and could cost the client data).
void finish(int fd) {
    char buffer[4096];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
}

} // namespace

raw_tls_server::raw_tls_server(std::string script, raw_ending ending)
    : raw_tls_server(std::vector<raw_part>{{std::move(script), 1}}, ending) {}

raw_tls_server::raw_tls_server(std::vector<raw_part> script, raw_ending ending)
    : behaviour_(raw_behaviour::play), ending_(ending), script_(std::move(script)) {
    start();
}

raw_tls_server::raw_tls_server(raw_behaviour behaviour)
    : behaviour_(behaviour), ending_(raw_ending::close_notify) {
    start();
}

raw_tls_server::raw_tls_server(raw_behaviour behaviour, std::string script)
    : behaviour_(behaviour), ending_(raw_ending::close_notify), script_{{std::move(script), 1}} {
    start();
}

void raw_tls_server::start() {
    // A client that leaves mid-answer must not kill the test with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    shared_context();
    listen_fd_ = listen_on_loopback(port_);
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    if (stop_fd_ < 0) {
        close(listen_fd_);
        throw std::runtime_error("raw test server: no eventfd");
    }
    thread_ = std::thread([this] { serve(); });
    steering::route_to(port_);
}

raw_tls_server::~raw_tls_server() {
    const uint64_t one = 1;
    if (write(stop_fd_, &one, sizeof one) != sizeof one)
        std::abort();
    thread_.join();
    close(stop_fd_);
    close(listen_fd_);
}

// True when the server must stop; false when `fd` has input.
bool raw_tls_server::wait_for_stop(int fd) const {
    pollfd watched[2] = {{stop_fd_, POLLIN, 0}, {fd, POLLIN, 0}};
    while (poll(watched, 2, -1) < 0) {
    }
    return (watched[0].revents & POLLIN) != 0;
}

// Takes in whatever the client sends, answering nothing, until the client
// closes or the server stops.
void raw_tls_server::ignore_until_closed(int fd) const {
    char buffer[4096];
    while (!wait_for_stop(fd)) {
        if (read(fd, buffer, sizeof buffer) <= 0)
            return;
    }
}

void raw_tls_server::serve() {
    for (;;) {
        if (wait_for_stop(listen_fd_))
            return;
        fd_owner connection(accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
        if (connection.fd < 0)
            continue;
        ++connections_;
        limit_blocking(connection.fd);
        serve_connection(connection.fd);
    }
}

void raw_tls_server::serve_connection(int fd) {
    switch (behaviour_) {
    case raw_behaviour::never_handshake:
        ignore_until_closed(fd);
        return;
    case raw_behaviour::drop_before_handshake:
        return;
    case raw_behaviour::play:
    case raw_behaviour::play_then_drop_next:
        play(fd);
        ++played_;
        played_.notify_all();
        return;
    }
}

void raw_tls_server::play(int fd) {
    ssl_ptr ssl(SSL_new(shared_context()));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1)
        return;
    if (!read_request(ssl.get()))
        return;
    ++requests_;
    if (write_script(ssl.get(), script_, bytes_written_))
        ++completed_;
    if (behaviour_ == raw_behaviour::play_then_drop_next) {
        if (read_request(ssl.get()))
            ++requests_;
        return; // closed with the request unanswered
    }
    if (ending_ == raw_ending::close_notify)
        SSL_shutdown(ssl.get());
    shutdown(fd, SHUT_WR);
    ++ended_;
    ended_.notify_all();
    finish(fd);
}

void raw_tls_server::wait_for_ended(int count) const {
    for (int seen = ended_; seen < count; seen = ended_)
        ended_.wait(seen);
}

void raw_tls_server::wait_for_played(int count) const {
    for (int seen = played_; seen < count; seen = played_)
        played_.wait(seen);
}

} // namespace ferncove_test
