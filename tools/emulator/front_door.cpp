#include "front_door.hpp"

#include "door_stream.hpp"
#include "listener.hpp"
#include "range_headers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace ferncove_emulator {

struct front_door::connection {
    int fd = -1;
    SSL *ssl = nullptr;
    bool handshaken = false;
    bool draining = false;               // answered 414/431: what still arrives is dropped
    std::string buffer;                  // received, not yet handled: a head, maybe more
    size_t scanned = 0;                  // bytes of buffer known to hold no end of head
    size_t line_end = std::string::npos; // of the request line
    size_t line_start = 0;               // of the header line being read
    clock::time_point deadline;
    std::list<std::unique_ptr<connection>>::iterator place; // in waiting_

    ~connection() {
        if (ssl)
            SSL_free(ssl);
        if (fd >= 0)
            ::close(fd);
    }
};

namespace {

constexpr size_t read_block = 4096;
// What a refused client may still send after its answer is read and
// dropped, so that closing does not reset the connection before the
// answer is read; past this, or past its time, it is closed.
constexpr size_t drained_bytes_limit = size_t{1} << 20;

} // namespace

front_door::front_door(handler handle, SSL_CTX *tls, door_limits limits)
    : handle_(std::move(handle)), tls_(tls), limits_(limits) {}

front_door::~front_door() {
    waiting_.clear();
    if (listener_ >= 0)
        ::close(listener_);
    if (epoll_ >= 0)
        ::close(epoll_);
    if (wake_ >= 0)
        ::close(wake_);
}

int front_door::bind(const std::string &host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found)
        throw std::runtime_error("cannot listen on " + printable_address(host, port) +
                                 ": not a numeric address");
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, freeaddrinfo);
    const int sock =
        ::socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (sock < 0)
        throw std::runtime_error("cannot listen on " + printable_address(host, port) + ": " +
                                 std::strerror(errno));
    // SO_REUSEADDR without SO_REUSEPORT: a restart may bind while old
    // connections linger, but a port that another program listens on is
    // refused rather than shared.
    const int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Accepted sockets inherit it: an answer written in pieces is not held
    // back for the client's delayed acknowledgement.
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::bind(sock, found->ai_addr, found->ai_addrlen) != 0 || ::listen(sock, 4096) != 0) {
        const int error = errno;
        ::close(sock);
        throw std::runtime_error("cannot listen on " + printable_address(host, port) + ": " +
                                 bind_failure_reason(error));
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    getsockname(sock, reinterpret_cast<sockaddr *>(&bound), &length);
    listener_ = sock;
    return ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 &>(bound).sin6_port
                                             : reinterpret_cast<sockaddr_in &>(bound).sin_port);
}

bool front_door::run() {
    // Each waiting connection is a descriptor: as many as the system lets
    // this process have, not the usual soft limit of 1,024.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (listener_ < 0 || epoll_ < 0 || wake_ < 0)
        return false;
    epoll_event listen_event{EPOLLIN, {nullptr}};
    epoll_event wake_event{EPOLLIN, {&wake_}};
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &listen_event) != 0 ||
        epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &wake_event) != 0)
        return false;
    for (size_t i = 0; i < limits_.workers; ++i)
        workers_.emplace_back([this] { work_loop(); });
    running_ = true;
    wait_loop();
    {
        std::lock_guard lock(mutex_);
        heads_.clear();
    }
    ready_.notify_all();
    for (auto &worker : workers_)
        worker.join();
    workers_.clear();
    waiting_.clear();
    running_ = false;
    return true;
}

void front_door::stop() {
    stopping_ = true;
    ready_.notify_all();
    if (wake_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(wake_, &one, sizeof one);
    }
}

void front_door::wait_loop() {
    epoll_event events[64];
    while (!stopping_) {
        int timeout = -1;
        if (!waiting_.empty()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                waiting_.front()->deadline - clock::now());
            timeout = milliseconds_of(left);
        }
        const int count = epoll_wait(epoll_, events, 64, timeout);
        if (count < 0 && errno != EINTR)
            return;
        for (int i = 0; i < count; ++i) {
            void *tag = events[i].data.ptr;
            if (tag == nullptr) {
                accept_all();
            } else if (tag == &wake_) {
                uint64_t value = 0;
                [[maybe_unused]] const ssize_t ignored = ::read(wake_, &value, sizeof value);
                std::vector<std::unique_ptr<connection>> back;
                {
                    std::lock_guard lock(mutex_);
                    back.swap(returned_);
                }
                for (auto &client : back)
                    start_waiting(std::move(client));
            } else {
                advance(*static_cast<connection *>(tag));
            }
        }
        // Whoever has not sent a whole head in time is closed unanswered.
        const auto now = clock::now();
        while (!waiting_.empty() && waiting_.front()->deadline <= now)
            close_waiting(*waiting_.front());
    }
}

void front_door::accept_all() {
    for (;;) {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if ((errno == EMFILE || errno == ENFILE) && !waiting_.empty())
                // Out of descriptors: the connection waiting longest goes,
                // once this round of events is through.
                waiting_.front()->deadline = clock::time_point::min();
            return; // EAGAIN, or nothing to be done now
        }
        auto client = std::make_unique<connection>();
        client->fd = fd;
        client->handshaken = !tls_;
        start_waiting(std::move(client));
    }
}

void front_door::start_waiting(std::unique_ptr<connection> client) {
    connection &added = *client;
    added.deadline = clock::now() + limits_.head_time;
    added.scanned = 0;
    added.line_end = std::string::npos;
    added.line_start = 0;
    added.buffer.shrink_to_fit();
    // A connection that waits holds no TLS buffers of 16 KiB and more;
    // one being served keeps them, rather than make them anew per record.
    if (added.ssl)
        SSL_set_mode(added.ssl, SSL_MODE_RELEASE_BUFFERS);
    waiting_.push_back(std::move(client));
    added.place = std::prev(waiting_.end());
    epoll_event event{EPOLLIN, {&added}};
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, added.fd, &event) != 0) {
        waiting_.erase(added.place);
        return;
    }
    // What was read with the request before (a pipelined one), or what
    // TLS holds decrypted already, raises no event of its own.
    advance(added);
}

void front_door::rearm(connection &client, unsigned events) {
    epoll_event event{events, {&client}};
    epoll_ctl(epoll_, EPOLL_CTL_MOD, client.fd, &event);
}

void front_door::close_waiting(connection &client) {
    epoll_ctl(epoll_, EPOLL_CTL_DEL, client.fd, nullptr);
    waiting_.erase(client.place); // destroys it
}

void front_door::answer_and_close(connection &client, const char *status_line) {
    const std::string answer = std::string("HTTP/1.1 ") + status_line +
                               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // One short answer fits the socket's buffer: written without waiting.
    if (client.ssl) {
        ERR_clear_error();
        SSL_write(client.ssl, answer.data(), static_cast<int>(answer.size()));
        SSL_shutdown(client.ssl);
    } else {
        ::send(client.fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    ::shutdown(client.fd, SHUT_WR);
    client.draining = true;
    client.buffer.clear();
    client.buffer.shrink_to_fit();
    client.scanned = 0; // now counts the bytes dropped
    rearm(client, EPOLLIN);
}

void front_door::advance(connection &client) {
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
            return close_waiting(client);
        SSL_set_accept_state(client.ssl);
        SSL_set_mode(client.ssl, SSL_MODE_RELEASE_BUFFERS);
    }
    if (!client.handshaken) {
        ERR_clear_error();
        const int done = SSL_do_handshake(client.ssl);
        if (done != 1) {
            const int error = SSL_get_error(client.ssl, done);
            if (error == SSL_ERROR_WANT_READ)
                return rearm(client, EPOLLIN);
            if (error == SSL_ERROR_WANT_WRITE)
                return rearm(client, EPOLLOUT);
            return close_waiting(client);
        }
        client.handshaken = true;
        rearm(client, EPOLLIN);
    }
    char block[read_block]; // what is read, kept or not
    for (;;) {
        if (client.draining) {
            bool again = false, wants_write = false;
            const ssize_t got =
                read_some(client.fd, client.ssl, block, sizeof block, again, wants_write);
            if (again)
                return;
            client.scanned += got > 0 ? static_cast<size_t>(got) : 0;
            if (got <= 0 || client.scanned > drained_bytes_limit)
                return close_waiting(client);
            continue;
        }
        // Looked at before reading more, as a returned connection may hold
        // a whole next request already.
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
            if (head_end != std::string::npos && head_end <= limits_.head_bytes) {
                drop_ranges(client.buffer, client.line_end, head_end);
                return hand_over(client);
            }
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
            return rearm(client, wants_write ? EPOLLOUT : EPOLLIN);
        if (got <= 0)
            return close_waiting(client);
    }
}

void front_door::hand_over(connection &client) {
    epoll_ctl(epoll_, EPOLL_CTL_DEL, client.fd, nullptr);
    if (client.ssl)
        SSL_clear_mode(client.ssl, SSL_MODE_RELEASE_BUFFERS);
    std::unique_ptr<connection> taken = std::move(*client.place);
    waiting_.erase(client.place);
    {
        std::lock_guard lock(mutex_);
        heads_.push_back(std::move(taken));
    }
    ready_.notify_one();
}

void front_door::work_loop() {
    for (;;) {
        std::unique_ptr<connection> client;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return stopping_ || !heads_.empty(); });
            if (stopping_)
                return;
            client = std::move(heads_.front());
            heads_.pop_front();
        }
        bool keep = false;
        {
            door_stream stream(client->fd, client->ssl, client->buffer, limits_.stall_time);
            try {
                keep = handle_(stream) && !stream.failed();
            } catch (...) {
                keep = false;
            }
        }
        if (!keep || stopping_)
            continue; // closed with `client`
        {
            std::lock_guard lock(mutex_);
            returned_.push_back(std::move(client));
        }
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(wake_, &one, sizeof one);
    }
}

} // namespace ferncove_emulator
