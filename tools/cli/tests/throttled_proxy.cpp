#include "throttled_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <stdexcept>
#include <string>
#include <system_error>

namespace ferncove_cli_test {

using ferncove_support::unique_fd;
using std::chrono::nanoseconds;

namespace {

constexpr std::uint64_t ns_per_second = 1'000'000'000;
// Limits that keep every product below in 64 bits.
constexpr std::uint64_t fastest_rate = 10'000'000'000;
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

std::uint64_t token_bucket::cost_ns(std::uint64_t bytes) const {
    return (bytes * ns_per_second + rate_ - 1) / rate_;
}

std::size_t token_bucket::take(std::size_t wanted, pacing_clock::time_point now) {
    const pacing_clock::time_point from = std::max(busy_until_, now);
    const auto ahead = static_cast<std::uint64_t>((from - now).count());
    const std::uint64_t window = cost_ns(burst_);
    if (ahead >= window)
        return 0;
    const std::uint64_t grantable = (window - ahead) * rate_ / ns_per_second;
    const std::size_t granted =
        static_cast<std::size_t>(std::min<std::uint64_t>({wanted, burst_, grantable}));
    busy_until_ = from + nanoseconds(cost_ns(granted));
    return granted;
}

nanoseconds token_bucket::wait_for(std::size_t wanted, pacing_clock::time_point now) const {
    const std::uint64_t target = std::clamp<std::uint64_t>(wanted, 1, burst_);
    const pacing_clock::time_point ready =
        busy_until_ - nanoseconds(cost_ns(burst_)) + nanoseconds(cost_ns(target));
    return std::max(nanoseconds(0), ready - now);
}

void token_bucket::set_rate(std::uint64_t bytes_per_second, pacing_clock::time_point now) {
    const auto debt_ns =
        busy_until_ > now ? static_cast<std::uint64_t>((busy_until_ - now).count()) : 0;
    const std::uint64_t debt_bytes = debt_ns * rate_ / ns_per_second;
    rate_ = std::clamp<std::uint64_t>(bytes_per_second, 1, fastest_rate);
    busy_until_ = now + nanoseconds(cost_ns(debt_bytes));
}

// ---------------------------------------------------------------------------

struct throttled_proxy::connection {
    unique_fd client;
    unique_fd target;
    std::uint64_t from_client = 0; // bytes read from the client, its pump's own
    std::thread to_target;
    std::thread to_client;
    std::atomic<int> pumps_done{0};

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
    stop_signal_.wait_for(lock, length, [this] { return stopping_; });
}

void throttled_proxy::set_rate(std::uint64_t bytes_per_second) {
    for (auto &d : directions_) {
        const std::lock_guard lock(d->mutex);
        d->bucket.set_rate(bytes_per_second, now());
    }
}

void throttled_proxy::set_delay(nanoseconds one_way) {
    delay_ns_ = one_way.count();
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
        reap_finished();
        serve(c);
    }
}

void throttled_proxy::serve(const std::shared_ptr<connection> &c) {
    const std::lock_guard lock(connections_mutex_);
    open_.push_back(c);
    connection *raw = c.get();
    const nanoseconds delay(delay_ns_.load());
    const auto ended = [this, raw] {
        if (++raw->pumps_done == 2) {
            const std::lock_guard stop_lock(stop_mutex_);
            ++ended_;
            stop_signal_.notify_all();
        }
    };
    // A delayed link holds nothing back: holds are for links without delay.
    const auto forward = [this, delay](int from, int to, int way, std::uint64_t &taken) {
        if (delay.count() > 0)
            pump_delayed(from, to, way, delay);
        else
            pump(from, to, way, taken);
    };
    raw->to_target = std::thread([raw, forward, ended] {
        forward(raw->client.get(), raw->target.get(), 0, raw->from_client);
        ended();
    });
    raw->to_client = std::thread([raw, forward, ended] {
        std::uint64_t from_target = 0;
        forward(raw->target.get(), raw->client.get(), 1, from_target);
        ended();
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
void throttled_proxy::pump(int from, int to, int way, std::uint64_t &taken) {
    char block[16 * 1024];
    for (;;) {
        const std::size_t wanted =
            way == 0 ? readable_from_client(taken, sizeof block) : sizeof block;
        if (wanted == 0) {
            shutdown(from, SHUT_RDWR);
            shutdown(to, SHUT_RDWR);
            return;
        }
        const ssize_t got = recv(from, block, wanted, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == ECONNRESET && way == 0)
            ++client_resets_;
        if (got > 0)
            taken += static_cast<std::uint64_t>(got);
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

// As pump(), with each block read held until `delay` after it was read: a
// reader takes blocks in while a writer sends those that are due, paced.
void throttled_proxy::pump_delayed(int from, int to, int way, nanoseconds delay) {
    struct block_on_the_way {
        pacing_clock::time_point due;
        std::string bytes; // empty: the sender ended its side
    };
    const std::size_t most_held = [&] {
        direction &d = *directions_[way];
        const std::lock_guard lock(d.mutex);
        return std::max<std::size_t>(64 * 1024, d.bucket.rate() / 4);
    }();
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<block_on_the_way> on_the_way;
    std::size_t held = 0;
    bool cut = false;
    const auto cut_both = [&] {
        shutdown(from, SHUT_RDWR);
        shutdown(to, SHUT_RDWR);
        const std::lock_guard lock(mutex);
        cut = true;
        changed.notify_all();
    };
    std::thread writer([&] {
        for (;;) {
            block_on_the_way block;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return cut || !on_the_way.empty(); });
                if (cut)
                    return;
                block = std::move(on_the_way.front());
                on_the_way.pop_front();
            }
            if (const pacing_clock::time_point t = now(); block.due > t)
                pause(block.due - t);
            if (block.bytes.empty()) {
                shutdown(to, SHUT_WR);
                return;
            }
            if (!send_paced(to, block.bytes.data(), block.bytes.size(), way))
                return cut_both();
            const std::lock_guard lock(mutex);
            held -= block.bytes.size();
            changed.notify_all();
        }
    });
    char bytes[16 * 1024];
    for (;;) {
        const ssize_t got = recv(from, bytes, sizeof bytes, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            cut_both();
            break;
        }
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return cut || held < most_held; });
        if (cut)
            break;
        on_the_way.push_back({now() + delay, std::string(bytes, static_cast<std::size_t>(got))});
        held += static_cast<std::size_t>(got);
        changed.notify_all();
        if (got == 0)
            break;
    }
    writer.join();
}

std::size_t throttled_proxy::readable_from_client(std::uint64_t taken, std::size_t wanted) {
    std::unique_lock lock(stop_mutex_);
    if (hold_after_ && taken >= *hold_after_) {
        ++held_;
        stop_signal_.notify_all();
        stop_signal_.wait(lock, [&] { return stopping_ || !hold_after_; });
    }
    if (stopping_)
        return 0;
    if (hold_after_)
        wanted = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, *hold_after_ - taken));
    return wanted;
}

void throttled_proxy::limit_client_receive_buffer(int bytes) {
    if (setsockopt(listener_.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0)
        fail("throttled proxy: SO_RCVBUF");
}

void throttled_proxy::hold_to_target_after(std::uint64_t bytes) {
    const std::lock_guard lock(stop_mutex_);
    hold_after_ = bytes;
}

void throttled_proxy::wait_until_held(int count) {
    std::unique_lock lock(stop_mutex_);
    stop_signal_.wait(lock, [&] { return held_ >= count; });
}

void throttled_proxy::release() {
    const std::lock_guard lock(stop_mutex_);
    hold_after_.reset();
    stop_signal_.notify_all();
}

void throttled_proxy::wait_until_all_ended() {
    std::unique_lock lock(stop_mutex_);
    stop_signal_.wait(lock, [&] { return ended_ >= connections_; });
}

bool throttled_proxy::send_paced(int to, const char *data, std::size_t size, int way) {
    direction &d = *directions_[way];
    while (size > 0) {
        {
            const std::lock_guard lock(stop_mutex_);
            if (stopping_)
                return false;
        }
        std::size_t granted = 0;
        nanoseconds wait{0};
        {
            const std::lock_guard lock(d.mutex);
            const pacing_clock::time_point t = now();
            granted = d.bucket.take(size, t);
            if (granted == 0)
                wait = d.bucket.wait_for(size, t);
        }
        if (granted == 0) {
            pause(wait);
            continue;
        }
        if (!send_all(to, data, granted))
            return false;
        forwarded_[way] += granted;
        data += granted;
        size -= granted;
    }
    return true;
}

} // namespace ferncove_cli_test
