/*
 * Moves each connection through the phases head, body, work, answer and drain, with the thread in
 * run() doing the waiting and the sending. hand_over() queues an exchange for the workers; a
 * worker puts it back and writes to the eventfd, which wakes the waiting thread to call
 * take_returned(). `mutex_` guards those two queues and `finished_`; connections and deadlines
 * belong to the waiting thread alone and take no lock. bind() comes before run(), which returns
 * after stop() once no request is under way.
 */
#include "net/front_door.hpp"

#include "net/door_connection.hpp"
#include "net/door_stream.hpp"
#include "net/listener.hpp"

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
#include <stdexcept>

namespace ferncove_emulator {
namespace {

// How much of an answer is taken from its spool at a time to be sent.
constexpr size_t write_window = size_t{64} << 10;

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

front_door::front_door(door_handler handler, SSL_CTX *tls, door_limits limits)
    : handler_(std::move(handler)), tls_(tls), limits_(limits) {}

front_door::~front_door() {
    // The deadlines hold bare pointers into `open_`, so they go first.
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
    // Numeric only: no name is looked up, so this cannot wait on a name server.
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
        // Kept before close(), which may change errno.
        const int error = errno;
        ::close(sock);
        throw std::runtime_error("cannot listen on " + printable_address(host, port) + ": " +
                                 bind_failure_reason(error));
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    // Asks the socket for its port, since with port 0 the system has just chosen one.
    getsockname(sock, reinterpret_cast<sockaddr *>(&bound), &length);
    // Set only once the socket listens: after a failed bind() it is still -1 and run() returns
    // false.
    listener_ = sock;
    return ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 &>(bound).sin6_port
                                             : reinterpret_cast<sockaddr_in &>(bound).sin_port);
}

// Meant for one run per object: `stopped_` and `finished_` are not set back at the end.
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
    // The event's pointer tells wait_loop() what woke it: null for the listener, the address of
    // `wake_` for the eventfd, otherwise the connection itself.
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
        // Set under the lock, so that a worker between testing its condition and falling asleep
        // cannot miss the notification.
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    ready_.notify_all();
    for (auto &worker : workers_)
        worker.join();
    workers_.clear();
    // The workers are joined, so no lock is needed. Exchanges and deadlines point at connections,
    // and `open_`, which owns those, is cleared after them.
    requests_.clear();
    answered_.clear();
    deadlines_.clear();
    open_.clear();
    per_address_.clear();
    running_ = false;
    return true;
}

void front_door::stop() {
    // Set before the write, so the waiting thread finds it when woken. Before run() there is no
    // eventfd yet, and wait_loop() sees the flag on its first pass.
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
    // Collected first, because close_connection() erases from `open_` and would invalidate the
    // iterator of a loop over it.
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
            // From here on start_waiting() closes a connection whose answer is sent, instead of
            // waiting for its next request.
            stopped_ = true;
            epoll_ctl(epoll_, EPOLL_CTL_DEL, listener_, nullptr);
            close_idle();
        }
        if (stopped_ && !serving_any())
            return;
        // With no deadline, as when every connection is with a worker, only an event ends the
        // wait.
        int timeout = -1;
        if (!deadlines_.empty()) {
            // Rounded up: 0.4 ms left waits 1 ms. Rounded down to 0, the loop would spin until the
            // deadline came.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadlines_.begin()->first - clock::now());
            timeout = milliseconds_of(left);
        }
        const int count = epoll_wait(epoll_, events, 64, timeout);
        // After an interrupting signal the count is -1, so the events are skipped and the
        // deadlines still looked at.
        if (count < 0 && errno != EINTR)
            return;
        for (int i = 0; i < count; ++i) {
            void *tag = events[i].data.ptr;
            if (tag == nullptr) {
                if (!stopped_)
                    accept_all();
            } else if (tag == &wake_) {
                // Reading sets the counter back to 0, or the eventfd would stay readable. One wake
                // may stand for several answers, so take_returned() takes all there are; workers
                // queue before they write, so none is lost by reading first.
                uint64_t value = 0;
                [[maybe_unused]] const ssize_t ignored = ::read(wake_, &value, sizeof value);
                take_returned();
            } else {
                // May destroy the connection. A round holds at most one event for each, and one in
                // work is not watched, so no later event of the round points at it.
                advance(*static_cast<connection *>(tag));
            }
        }
        // Last, so that bytes which came in this round count before their connection is judged
        // late.
        expire(clock::now());
    }
}

void front_door::expire(clock::time_point now) {
    // Both branches take the first entry out of the set, so the loop ends.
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
        // A new address starts at 0. With a bound of 256, the 256th connection finds 255 and is
        // let in; the 257th finds 256 and is closed.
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
        // A list iterator stays valid while other connections come and go, so closing needs no
        // search.
        added.place = std::prev(open_.end());
        // May already have closed and destroyed the connection, so nothing touches it afterwards.
        start_waiting(added);
    }
}

void front_door::watch(connection &client, unsigned events) {
    epoll_event event{events, {&client}};
    // epoll refuses to add a descriptor twice or to modify one it does not hold; `watched` says
    // which call is due.
    if (epoll_ctl(epoll_, client.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, client.fd, &event) == 0)
        client.watched = true;
}

void front_door::unwatch(connection &client) {
    if (client.watched)
        epoll_ctl(epoll_, EPOLL_CTL_DEL, client.fd, nullptr);
    client.watched = false;
}

void front_door::set_deadline(connection &client, clock::time_point deadline) {
    // The set is ordered by the deadline, so the old pair has to go before the field changes;
    // afterwards it could not be found.
    if (client.timed)
        deadlines_.erase({client.deadline, &client});
    client.deadline = deadline;
    deadlines_.insert({deadline, &client});
    client.timed = true;
}

void front_door::progress_made(connection &client) {
    // Progress puts off the stall limit but never the request's own. With the defaults, bytes
    // moved 295 s into a request give it until 300 s, not 305 s.
    set_deadline(client, std::min(clock::now() + limits_.stall_time, client.request_deadline));
}

// The one way a single connection ends while serving. The reference is dead on return, so callers
// return at once or go on to another.
void front_door::close_connection(connection &client) {
    unwatch(client);
    if (client.timed)
        deadlines_.erase({client.deadline, &client});
    const auto count = per_address_.find(client.address);
    // A count that falls to 0 is removed, so the map holds only addresses with open connections.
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
    // Not cleared, as it may hold the start of the next request; only spare capacity is given
    // back.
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
    // A worker has its exchange; take_returned() moves it on.
    case door_phase::work:
        return;
    }
}

// Answers from the waiting thread, without a worker. The status line is the code and reason alone,
// as "414 URI Too Long"; the version goes in front here.
void front_door::answer_and_close(connection &client, const char *status_line) {
    const std::string text = std::string("HTTP/1.1 ") + status_line +
                             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    client.buffer.clear();
    client.buffer.shrink_to_fit();
    client.answer = byte_spool();
    client.answer.append(text.data(), text.size());
    client.close_after = true;
    // write_answer() passes this to start_draining() once the answer is out.
    client.drain_left = drained_bytes_limit;
    start_answer(client);
}

// While a connection is in work it has no deadline, raises no events and is passed over by
// close_idle(). That keeps it alive, so the exchange's pointer back to it is still good when the
// worker is done.
void front_door::hand_over(connection &client, bool cut_short) {
    // Taken out of epoll altogether, because a hang-up or error is reported even when no events
    // are asked for, and would wake the loop again and again.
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
            // Tested before the queue, so requests still waiting when serving ends are dropped,
            // not handled.
            if (finished_)
                return;
            job = std::move(requests_.front());
            requests_.pop_front();
        }
        {
            // The stream holds references into the exchange, so it ends with this block, before
            // the body is replaced and the exchange moves on.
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
    // Swapped out under the lock, so the workers are not held up while answers are sent.
    std::vector<std::unique_ptr<exchange>> back;
    {
        std::lock_guard lock(mutex_);
        back.swap(answered_);
    }
    for (auto &job : back) {
        connection &client = *job->client;
        // Part of the answer was lost, so the client gets none of it.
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
    // A handler that outran the request's time leaves a deadline already past: the write below
    // still gets one try, and expire() then closes what is not finished.
    progress_made(client);
    watch(client, EPOLLOUT);
    write_answer(client);
}

void front_door::write_answer(connection &client) {
    for (;;) {
        // Refilled only when all of it has gone, so a TLS write to be repeated finds the same
        // bytes in the same place. An answer of 150,000 bytes goes as 65,536, 65,536 and 18,928.
        if (client.out_sent == client.out.size()) {
            if (client.answer_at == client.answer.size())
                break;
            client.out.resize(write_window);
            const size_t got =
                client.answer.read_at(client.answer_at, client.out.data(), client.out.size());
            // The spool ended before its stated size. The status and headers may be out already,
            // so closing is the only way to show the answer is not whole.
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
        // TLS may have to read before it can write; waiting for room to write would then wake at
        // once, over and over.
        if (again)
            return watch(client, wants_read ? EPOLLIN : EPOLLOUT);
        return close_connection(client);
    }
    client.answer = byte_spool();
    // clear() would keep the 64 KiB of capacity for as long as the connection stays open.
    std::string().swap(client.out);
    client.out_sent = 0;
    if (client.close_after)
        return start_draining(client, client.drain_left);
    start_waiting(client);
}

// Ends the sending side but goes on reading. Closing with unread bytes makes TCP send a reset,
// which can destroy an answer the client has not read yet.
void front_door::start_draining(connection &client, uint64_t bytes) {
    if (client.ssl) {
        ERR_clear_error();
        // Sends the closing alert without waiting for the client's.
        SSL_shutdown(client.ssl);
    }
    ::shutdown(client.fd, SHUT_WR);
    client.at = door_phase::drain;
    client.drain_left = bytes;
    client.buffer.clear();
    client.buffer.shrink_to_fit();
    // drain() never renews it, so a client that keeps sending is cut off after `head_time` at the
    // latest.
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
        // The end, an error or the bound reached. With 100 left, 60 bytes leave 40 and 100 bytes
        // close it, so the subtraction below cannot wrap.
        if (got <= 0 || static_cast<uint64_t>(got) >= client.drain_left)
            return close_connection(client);
        client.drain_left -= static_cast<uint64_t>(got);
    }
}

} // namespace ferncove_emulator
