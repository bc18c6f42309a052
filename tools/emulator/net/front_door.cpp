#include "net/front_door.hpp"

#include "net/door_stream.hpp"
#include "net/listener.hpp"
#include "net/range_headers.hpp"
#include "net/request_framing.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace ferncove_emulator {
namespace {

constexpr size_t read_block = 16384;
// What a refused client may still send after its answer is read and
// dropped, so that closing does not reset the connection before the
// answer is read; past this, or past its time, it is closed.
constexpr uint64_t drained_bytes_limit = uint64_t{1} << 20;
// How much of an answer is taken from its spool at a time to be sent.
constexpr size_t write_window = size_t{64} << 10;
constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";

// The client's address, as the key of its count of connections.
std::string address_key(const sockaddr_storage &peer) {
    if (peer.ss_family == AF_INET6) {
        const auto &address = reinterpret_cast<const sockaddr_in6 &>(peer).sin6_addr;
        return std::string("6") +
               std::string(reinterpret_cast<const char *>(&address), sizeof address);
    }
    const auto &address = reinterpret_cast<const sockaddr_in &>(peer).sin_addr;
    return std::string("4") + std::string(reinterpret_cast<const char *>(&address), sizeof address);
}

// The client's address and port as written in a URL.
std::string peer_text(const sockaddr_storage &peer) {
    char text[INET6_ADDRSTRLEN] = "";
    if (peer.ss_family == AF_INET6) {
        const auto &address = reinterpret_cast<const sockaddr_in6 &>(peer);
        inet_ntop(AF_INET6, &address.sin6_addr, text, sizeof text);
        std::string peer_address(1, '[');
        peer_address.append(text).append("]:").append(std::to_string(ntohs(address.sin6_port)));
        return peer_address;
    }
    const auto &address = reinterpret_cast<const sockaddr_in &>(peer);
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

} // namespace

// Where a connection is: waiting for a head, reading a body, with a
// worker, sending the answer, or dropping what arrives before it closes.
enum class door_phase { head, body, work, answer, drain };

// A whole request on its way to a worker, and its answer on the way back.
struct front_door::exchange {
    connection *client = nullptr;
    int fd = -1;
    std::string head;
    byte_spool body;
    bool cut_short = false; // the body did not arrive whole, or was not read
    bool close = false;     // the connection ends with the answer
    byte_spool answer;
    bool keep = false;       // the connection may carry another request
    bool unsendable = false; // the answer could not be kept whole
};

struct front_door::connection {
    int fd = -1;
    SSL *ssl = nullptr;
    bool handshaken = false;
    bool watched = false; // registered with epoll
    door_phase at = door_phase::head;
    std::string address;                                    // address_key()
    std::list<std::unique_ptr<connection>>::iterator place; // in open_
    size_t requests = 0;                                    // begun on it so far

    // The head: received, not yet handled (a head, maybe more).
    std::string buffer;
    size_t scanned = 0;                  // bytes of buffer known to hold no end of head
    size_t line_end = std::string::npos; // of the request line
    size_t line_start = 0;               // of the header line being read

    clock::time_point request_deadline;
    clock::time_point deadline;
    bool timed = false; // in deadlines_

    // The body, as it arrives, and its framing.
    std::unique_ptr<exchange> job;
    body_framing::kind_t framing = body_framing::none;
    uint64_t body_left = 0;
    std::optional<chunked_framing> chunks;

    // What is being sent: a "100 Continue", or a window of the answer.
    std::string out;
    size_t out_sent = 0;
    byte_spool answer;
    uint64_t answer_at = 0;
    bool close_after = false;
    uint64_t drain_left = drained_bytes_limit;

    ~connection() {
        if (ssl)
            SSL_free(ssl);
        if (fd >= 0)
            ::close(fd);
    }
};

front_door::front_door(door_handler handler, SSL_CTX *tls, door_limits limits)
    : handler_(std::move(handler)), tls_(tls), limits_(limits) {}

front_door::~front_door() {
    deadlines_.clear();
    open_.clear();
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
    // Each connection is a descriptor, and so is each spooled body or
    // answer: as many as the system lets this process have, not the usual
    // soft limit of 1,024.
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
        finished_ = true;
    }
    ready_.notify_all();
    for (auto &worker : workers_)
        worker.join();
    workers_.clear();
    requests_.clear();
    answered_.clear();
    deadlines_.clear();
    open_.clear();
    per_address_.clear();
    running_ = false;
    return true;
}

void front_door::stop() {
    stopping_ = true;
    if (wake_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(wake_, &one, sizeof one);
    }
}

bool front_door::serving_any() const {
    return std::any_of(open_.begin(), open_.end(), [](const auto &client) {
        return client->at == door_phase::body || client->at == door_phase::work ||
               client->at == door_phase::answer;
    });
}

void front_door::close_idle() {
    std::vector<connection *> idle;
    for (const auto &client : open_) {
        if (client->at == door_phase::head || client->at == door_phase::drain)
            idle.push_back(client.get());
    }
    for (connection *client : idle)
        close_connection(*client);
}

void front_door::wait_loop() {
    epoll_event events[64];
    for (;;) {
        // Once stopped, no connection is accepted and none waits for a
        // request; those under way go on to their end.
        if (stopping_ && !stopped_) {
            stopped_ = true;
            epoll_ctl(epoll_, EPOLL_CTL_DEL, listener_, nullptr);
            close_idle();
        }
        if (stopped_ && !serving_any())
            return;
        int timeout = -1;
        if (!deadlines_.empty()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadlines_.begin()->first - clock::now());
            timeout = milliseconds_of(left);
        }
        const int count = epoll_wait(epoll_, events, 64, timeout);
        if (count < 0 && errno != EINTR)
            return;
        for (int i = 0; i < count; ++i) {
            void *tag = events[i].data.ptr;
            if (tag == nullptr) {
                if (!stopped_)
                    accept_all();
            } else if (tag == &wake_) {
                uint64_t value = 0;
                [[maybe_unused]] const ssize_t ignored = ::read(wake_, &value, sizeof value);
                take_returned();
            } else {
                advance(*static_cast<connection *>(tag));
            }
        }
        expire(clock::now());
    }
}

void front_door::expire(clock::time_point now) {
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        connection &client = *deadlines_.begin()->second;
        if (client.at == door_phase::body) {
            // A body that stopped arriving: the request is answered as one
            // whose connection failed part way.
            client.job->close = true;
            hand_over(client, true);
        } else {
            // No whole head in time (closed unanswered), an answer not
            // taken, or a refused client still sending.
            close_connection(client);
        }
    }
}

void front_door::accept_all() {
    for (;;) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int fd = accept4(listener_, reinterpret_cast<sockaddr *>(&peer), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE) {
                // Out of descriptors: the connection waiting longest for a
                // head goes, once this round of events is through.
                const auto oldest = std::find_if(open_.begin(), open_.end(), [](const auto &c) {
                    return c->at == door_phase::head;
                });
                if (oldest != open_.end())
                    set_deadline(**oldest, clock::time_point::min());
            }
            return; // EAGAIN, or nothing to be done now
        }
        const std::string address = address_key(peer);
        size_t &from_there = per_address_[address];
        if (from_there >= limits_.connections_per_address) {
            ::close(fd); // as many from that address as it may have
            continue;
        }
        ++from_there;
        if (handler_.accepted)
            handler_.accepted(peer_text(peer));
        auto client = std::make_unique<connection>();
        client->fd = fd;
        client->handshaken = !tls_;
        client->address = address;
        connection &added = *client;
        open_.push_back(std::move(client));
        added.place = std::prev(open_.end());
        start_waiting(added);
    }
}

void front_door::watch(connection &client, unsigned events) {
    epoll_event event{events, {&client}};
    if (epoll_ctl(epoll_, client.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, client.fd, &event) == 0)
        client.watched = true;
}

void front_door::unwatch(connection &client) {
    if (client.watched)
        epoll_ctl(epoll_, EPOLL_CTL_DEL, client.fd, nullptr);
    client.watched = false;
}

void front_door::set_deadline(connection &client, clock::time_point deadline) {
    if (client.timed)
        deadlines_.erase({client.deadline, &client});
    client.deadline = deadline;
    deadlines_.insert({deadline, &client});
    client.timed = true;
}

void front_door::progress_made(connection &client) {
    set_deadline(client, std::min(clock::now() + limits_.stall_time, client.request_deadline));
}

void front_door::close_connection(connection &client) {
    unwatch(client);
    if (client.timed)
        deadlines_.erase({client.deadline, &client});
    const auto count = per_address_.find(client.address);
    if (count != per_address_.end() && --count->second == 0)
        per_address_.erase(count);
    open_.erase(client.place); // destroys it
}

void front_door::start_waiting(connection &client) {
    if (stopped_)
        return close_connection(client);
    client.at = door_phase::head;
    const auto now = clock::now();
    client.request_deadline = now + limits_.request_time;
    set_deadline(client, std::min(now + limits_.head_time, client.request_deadline));
    client.scanned = 0;
    client.line_end = std::string::npos;
    client.line_start = 0;
    client.buffer.shrink_to_fit();
    // A connection that waits holds no TLS buffers of 16 KiB and more;
    // one being served keeps them, rather than make them anew per record.
    if (client.ssl)
        SSL_set_mode(client.ssl, SSL_MODE_RELEASE_BUFFERS);
    watch(client, EPOLLIN);
    // What was read with the request before (a pipelined one), or what
    // TLS holds decrypted already, raises no event of its own.
    advance(client);
}

void front_door::advance(connection &client) {
    switch (client.at) {
    case door_phase::head:
        return read_head(client);
    case door_phase::body:
        return read_body(client);
    case door_phase::answer:
        return write_answer(client);
    case door_phase::drain:
        return drain(client);
    case door_phase::work:
        return;
    }
}

void front_door::answer_and_close(connection &client, const char *status_line) {
    const std::string text = std::string("HTTP/1.1 ") + status_line +
                             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    client.buffer.clear();
    client.buffer.shrink_to_fit();
    client.answer = byte_spool();
    client.answer.append(text.data(), text.size());
    client.close_after = true;
    client.drain_left = drained_bytes_limit;
    start_answer(client);
}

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

void front_door::hand_over(connection &client, bool cut_short) {
    unwatch(client);
    if (client.timed)
        deadlines_.erase({client.deadline, &client});
    client.timed = false;
    client.at = door_phase::work;
    client.chunks.reset();
    std::unique_ptr<exchange> job = std::move(client.job);
    job->cut_short = cut_short;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(job));
    }
    ready_.notify_one();
}

void front_door::work_loop() {
    for (;;) {
        std::unique_ptr<exchange> job;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return finished_ || !requests_.empty(); });
            if (finished_)
                return;
            job = std::move(requests_.front());
            requests_.pop_front();
        }
        {
            door_stream stream(job->fd, job->head, job->body, job->cut_short, job->answer);
            try {
                job->keep = handler_.handle(stream, job->close);
            } catch (...) {
                job->keep = false;
            }
            job->unsendable = stream.failed();
        }
        job->body = byte_spool(); // its temporary file, if any, closed here
        {
            std::lock_guard lock(mutex_);
            answered_.push_back(std::move(job));
        }
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(wake_, &one, sizeof one);
    }
}

void front_door::take_returned() {
    std::vector<std::unique_ptr<exchange>> back;
    {
        std::lock_guard lock(mutex_);
        back.swap(answered_);
    }
    for (auto &job : back) {
        connection &client = *job->client;
        if (job->unsendable) {
            close_connection(client);
            continue;
        }
        client.answer = std::move(job->answer);
        client.close_after = !job->keep;
        start_answer(client);
    }
}

void front_door::start_answer(connection &client) {
    client.at = door_phase::answer;
    client.answer_at = 0;
    client.out.clear();
    client.out_sent = 0;
    progress_made(client);
    watch(client, EPOLLOUT);
    write_answer(client);
}

void front_door::write_answer(connection &client) {
    for (;;) {
        if (client.out_sent == client.out.size()) {
            if (client.answer_at == client.answer.size())
                break;
            client.out.resize(write_window);
            const size_t got =
                client.answer.read_at(client.answer_at, client.out.data(), client.out.size());
            if (got == 0)
                return close_connection(client);
            client.out.resize(got);
            client.answer_at += got;
            client.out_sent = 0;
        }
        bool again = false, wants_read = false;
        const ssize_t sent = write_some(client.fd, client.ssl, client.out.data() + client.out_sent,
                                        client.out.size() - client.out_sent, again, wants_read);
        if (sent > 0) {
            client.out_sent += static_cast<size_t>(sent);
            progress_made(client);
            continue;
        }
        if (again)
            return watch(client, wants_read ? EPOLLIN : EPOLLOUT);
        return close_connection(client);
    }
    client.answer = byte_spool();
    std::string().swap(client.out);
    client.out_sent = 0;
    if (client.close_after)
        return start_draining(client, client.drain_left);
    start_waiting(client);
}

void front_door::start_draining(connection &client, uint64_t bytes) {
    if (client.ssl) {
        ERR_clear_error();
        SSL_shutdown(client.ssl);
    }
    ::shutdown(client.fd, SHUT_WR);
    client.at = door_phase::drain;
    client.drain_left = bytes;
    client.buffer.clear();
    client.buffer.shrink_to_fit();
    set_deadline(client, clock::now() + limits_.head_time);
    watch(client, EPOLLIN);
    drain(client);
}

void front_door::drain(connection &client) {
    char block[read_block];
    for (;;) {
        bool again = false, wants_write = false;
        const ssize_t got =
            read_some(client.fd, client.ssl, block, sizeof block, again, wants_write);
        if (again)
            return watch(client, wants_write ? EPOLLOUT : EPOLLIN);
        if (got <= 0 || static_cast<uint64_t>(got) >= client.drain_left)
            return close_connection(client);
        client.drain_left -= static_cast<uint64_t>(got);
    }
}

} // namespace ferncove_emulator
