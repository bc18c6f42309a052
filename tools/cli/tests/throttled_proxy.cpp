/*
 * Relays loopback TCP connections to a local port while holding each direction to a byte rate. An
 * accept thread pairs a client socket with a new one to the target and starts two pump threads,
 * one for each direction. A pump reads a block, asks the direction's token bucket, shared by the
 * connections, how much may go now, then sends that much or waits. The stop and hold flags sit
 * under one mutex and condition variable, and pumps check them before each grant. The destructor
 * ends the accept thread first, then cuts the sockets and joins the pumps.
 */
#include "throttled_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace ferncove_cli_test {

using ferncove_support::unique_fd;
using std::chrono::nanoseconds;

namespace {

constexpr std::uint64_t ns_per_second = 1'000'000'000;
// Limits that keep every product below in 64 bits.
constexpr std::uint64_t fastest_rate = 10'000'000'000;
// The largest product is then about 1e9 x 1e9 = 1e18, and 64 unsigned bits reach about 1.8e19.
constexpr std::uint64_t largest_burst = 1'000'000'000;

[[noreturn]] void fail(const char *what) {
    throw std::system_error(errno, std::generic_category(), what);
}

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

} // namespace

unique_fd listen_on_loopback(int &port) {
    unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (!fd || bind(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        listen(fd.get(), 64) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0)
        fail("cannot listen on 127.0.0.1");
    port = ntohs(address.sin_port);
    return fd;
}

unique_fd connect_to_loopback(int port) {
    unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        fail("cannot make a socket");
    const sockaddr_in address = loopback(port);
    if (connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        return unique_fd();
    return fd;
}

bool send_all(int fd, const char *data, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// ---------------------------------------------------------------------------

token_bucket::token_bucket(std::uint64_t bytes_per_second, std::uint64_t burst_bytes,
                           pacing_clock::time_point start)
    : rate_(std::clamp<std::uint64_t>(bytes_per_second, 1, fastest_rate)),
      burst_(std::clamp<std::uint64_t>(burst_bytes, 1, largest_burst)), busy_until_(start) {}

// Rounded up, so a grant never costs less than its share of the rate: at 3 bytes a second, 1 byte
// costs 333,333,334 ns.
std::uint64_t token_bucket::cost_ns(std::uint64_t bytes) const {
    return (bytes * ns_per_second + rate_ - 1) / rate_;
}

std::size_t token_bucket::take(std::size_t wanted, pacing_clock::time_point now) {
    // Idle time earns no more than a full burst, since the count restarts at now. At 1000 bytes a
    // second with a burst of 100, take(150) on an idle bucket grants 100 and moves busy_until_ 100
    // ms ahead; 40 ms later 60 ms of that remain, leaving room for 40 bytes.
    const pacing_clock::time_point from = std::max(busy_until_, now);
    const auto ahead = static_cast<std::uint64_t>((from - now).count());
    const std::uint64_t window = cost_ns(burst_);
    if (ahead >= window)
        return 0;
    // Rounding down here and up in cost_ns() keeps busy_until_ at most one burst's cost past now.
    const std::uint64_t grantable = (window - ahead) * rate_ / ns_per_second;
    const std::size_t granted =
        static_cast<std::size_t>(std::min<std::uint64_t>({wanted, burst_, grantable}));
    busy_until_ = from + nanoseconds(cost_ns(granted));
    return granted;
}

nanoseconds token_bucket::wait_for(std::size_t wanted, pacing_clock::time_point now) const {
    const std::uint64_t target = std::clamp<std::uint64_t>(wanted, 1, burst_);
    // take() grants the target once busy_until_ is no further ahead than the burst's cost less the
    // target's. At 1000 bytes a second, 20 bytes asked for right after a full burst of 100 wait
    // 100 - 100 + 20 = 20 ms.
    const pacing_clock::time_point ready =
        busy_until_ - nanoseconds(cost_ns(burst_)) + nanoseconds(cost_ns(target));
    return std::max(nanoseconds(0), ready - now);
}

void token_bucket::set_rate(std::uint64_t bytes_per_second, pacing_clock::time_point now) {
    const auto debt_ns =
        busy_until_ > now ? static_cast<std::uint64_t>((busy_until_ - now).count()) : 0;
    // The debt is turned into bytes at the old rate before rate_ changes, then priced at the new
    // one: 60 ms at 1000 bytes a second is 60 bytes, or 30 ms at 2000.
    const std::uint64_t debt_bytes = debt_ns * rate_ / ns_per_second;
    rate_ = std::clamp<std::uint64_t>(bytes_per_second, 1, fastest_rate);
    busy_until_ = now + nanoseconds(cost_ns(debt_bytes));
}

// ---------------------------------------------------------------------------

struct throttled_proxy::connection {
    unique_fd client;
    unique_fd target;
    std::thread to_target;
    std::thread to_client;
    std::atomic<int> pumps_done{0};

    // Shuts down without closing: pumps blocked on the sockets wake, and the descriptors stay
    // valid for them until they have been joined.
    void cut() const {
        shutdown(client.get(), SHUT_RDWR);
        shutdown(target.get(), SHUT_RDWR);
    }
    void join() {
        if (to_target.joinable())
            to_target.join();
        if (to_client.joinable())
            to_client.join();
    }
};

throttled_proxy::throttled_proxy(int target_port, std::uint64_t bytes_per_second,
                                 std::uint64_t burst_bytes, proxy_clock clock)
    : target_port_(target_port), clock_(std::move(clock)) {
    if (burst_bytes == 0)
        burst_bytes = std::max<std::uint64_t>(bytes_per_second / 20, 1);
    for (auto &d : directions_)
        d.reset(new direction{{}, token_bucket(bytes_per_second, burst_bytes, now())});

    listener_ = listen_on_loopback(port_);
    wake_.reset(eventfd(0, EFD_CLOEXEC));
    if (!wake_)
        fail("throttled proxy: eventfd");
    acceptor_ = std::thread([this] { accept_loop(); });
}

throttled_proxy::~throttled_proxy() {
    {
        const std::lock_guard lock(stop_mutex_);
        stopping_ = true;
    }
    stop_signal_.notify_all();
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(wake_.get(), &one, sizeof one);
    // Once the accept thread has ended no connection can be added, so the list cut and joined
    // below is complete. Holding connections_mutex_ during the joins is no deadlock, as the pumps
    // do not take it.
    acceptor_.join();
    const std::lock_guard lock(connections_mutex_);
    for (const auto &c : open_)
        c->cut();
    for (const auto &c : open_)
        c->join();
}

pacing_clock::time_point throttled_proxy::now() const {
    return clock_.now ? clock_.now() : pacing_clock::now();
}

void throttled_proxy::pause(nanoseconds length) {
    if (clock_.sleep)
        return clock_.sleep(length);
    std::unique_lock lock(stop_mutex_);
    // Only stopping_ ends the wait early; a release() wakes it, but the predicate sends it back to
    // sleep for the rest of the length.
    stop_signal_.wait_for(lock, length, [this] { return stopping_; });
}

void throttled_proxy::set_rate(std::uint64_t bytes_per_second) {
    for (auto &d : directions_) {
        const std::lock_guard lock(d->mutex);
        d->bucket.set_rate(bytes_per_second, now());
    }
}

void throttled_proxy::hold() {
    const std::lock_guard lock(stop_mutex_);
    // Bytes already granted still go out; the flag is read before the next grant.
    held_ = true;
}

void throttled_proxy::release() {
    {
        const std::lock_guard lock(stop_mutex_);
        held_ = false;
    }
    stop_signal_.notify_all();
}

void throttled_proxy::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        unique_fd client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client)
            continue;
        unique_fd target = connect_to_loopback(target_port_);
        if (!target)
            continue; // the client sees its connection closed
        ++connections_;
        auto c = std::make_shared<connection>();
        c->client = std::move(client);
        c->target = std::move(target);
        // Finished connections keep their threads and sockets until a later one is accepted, or
        // until the destructor.
        reap_finished();
        serve(c);
    }
}

void throttled_proxy::serve(const std::shared_ptr<connection> &c) {
    const std::lock_guard lock(connections_mutex_);
    open_.push_back(c);
    // The threads hold a plain pointer, which open_ keeps valid: an entry is erased only after
    // both are joined. A shared owner inside them could be the last to go and destroy a thread
    // object from its own thread.
    connection *raw = c.get();
    raw->to_target = std::thread([this, raw] {
        pump(raw->client.get(), raw->target.get(), 0);
        ++raw->pumps_done;
    });
    raw->to_client = std::thread([this, raw] {
        pump(raw->target.get(), raw->client.get(), 1);
        ++raw->pumps_done;
    });
}

void throttled_proxy::reap_finished() {
    const std::lock_guard lock(connections_mutex_);
    for (auto it = open_.begin(); it != open_.end();) {
        if ((*it)->pumps_done == 2) {
            (*it)->join();
            it = open_.erase(it);
        } else {
            ++it;
        }
    }
}

// Forwards until the sender ends its side, which is then passed on; on any
// failure the whole connection is cut, so the other pump stops too.
void throttled_proxy::pump(int from, int to, int way) {
    char block[16 * 1024];
    for (;;) {
        const ssize_t got = recv(from, block, sizeof block, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got == 0) {
            shutdown(to, SHUT_WR);
            return;
        }
        if (got < 0 || !send_paced(to, block, static_cast<std::size_t>(got), way)) {
            shutdown(from, SHUT_RDWR);
            shutdown(to, SHUT_RDWR);
            return;
        }
    }
}

bool throttled_proxy::send_paced(int to, const char *data, std::size_t size, int way) {
    direction &d = *directions_[way];
    while (size > 0) {
        {
            std::unique_lock lock(stop_mutex_);
            stop_signal_.wait(lock, [this] { return stopping_ || !held_; });
            if (stopping_)
                return false;
        }
        std::size_t granted = 0;
        nanoseconds wait{0};
        {
            const std::lock_guard lock(d.mutex);
            // One reading of the clock serves both calls, so wait_for() answers for the moment at
            // which take() refused.
            const pacing_clock::time_point t = now();
            granted = d.bucket.take(size, t);
            if (granted == 0)
                wait = d.bucket.wait_for(size, t);
        }
        if (granted == 0) {
            pause(wait);
            continue;
        }
        // Sent with no lock held, so a receiver that is slow to read does not stop the other
        // connections from taking grants.
        if (!send_all(to, data, granted))
            return false;
        forwarded_[way] += granted;
        data += granted;
        size -= granted;
    }
    return true;
}

} // namespace ferncove_cli_test
