// A TCP proxy on loopback that forwards to a local port at a set rate, in
// both directions: a slow link between the tool and a local server. It
// listens on 127.0.0.1 at a free port; every connection made to it is
// forwarded to 127.0.0.1:target_port. All connections share one budget per
// direction, as requests share a real link.
//
// The pacing is a token bucket whose clock can be injected, so that a test
// can check the rate without timing anything: with a clock that a sleep
// merely advances, bytes forwarded in one direction never exceed
// burst + rate x (time on that clock).
#pragma once

#include "unique_fd.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace ferncove_cli_test {

using pacing_clock = std::chrono::steady_clock;

// Loopback sockets for the proxy and the servers of the tests. Both throw
// std::system_error when the socket cannot be made.
ferncove_support::unique_fd listen_on_loopback(int &port); // at a free port, stored in `port`
ferncove_support::unique_fd connect_to_loopback(int port); // an empty owner when refused
// Sends everything (no SIGPIPE); false when the connection failed.
bool send_all(int fd, const char *data, std::size_t size);

// Exact in whole nanoseconds: granting n bytes moves the bucket's time
// forward by ceil(n x 1e9 / rate) ns, and the bucket's time never runs more
// than the burst's worth ahead of now. So over any span from the start,
// the bytes granted are at most burst + rate x span.
class token_bucket {
  public:
    token_bucket(std::uint64_t bytes_per_second, std::uint64_t burst_bytes,
                 pacing_clock::time_point start);

    // Takes up to `wanted` bytes that may go now; 0 when none may.
    std::size_t take(std::size_t wanted, pacing_clock::time_point now);
    // How long from `now` until take() grants at least min(wanted, burst)
    // bytes.
    std::chrono::nanoseconds wait_for(std::size_t wanted, pacing_clock::time_point now) const;
    // A new rate from `now` on; bytes already granted keep their cost.
    void set_rate(std::uint64_t bytes_per_second, pacing_clock::time_point now);

    std::uint64_t rate() const { return rate_; }
    std::uint64_t burst() const { return burst_; }

  private:
    std::uint64_t cost_ns(std::uint64_t bytes) const;
    std::uint64_t rate_;
    std::uint64_t burst_;
    pacing_clock::time_point busy_until_; // when everything granted so far has "gone"
};

// What the proxy reads the time from and how it waits. Without them it uses
// the steady clock and sleeps for real.
struct proxy_clock {
    std::function<pacing_clock::time_point()> now;
    std::function<void(std::chrono::nanoseconds)> sleep;
};

class throttled_proxy {
  public:
    // `burst_bytes` of 0 means a twentieth of a second's worth (at least 1).
    throttled_proxy(int target_port, std::uint64_t bytes_per_second, std::uint64_t burst_bytes = 0,
                    proxy_clock clock = {});
    ~throttled_proxy();
    throttled_proxy(const throttled_proxy &) = delete;
    throttled_proxy &operator=(const throttled_proxy &) = delete;

    int port() const { return port_; }
    void set_rate(std::uint64_t bytes_per_second);
    // While held, nothing is forwarded either way: a request sent through
    // the proxy stays in flight, as one does in a stalled link, and lands
    // once released.
    void hold();
    void release();

    std::uint64_t bytes_to_target() const { return forwarded_[0]; }
    std::uint64_t bytes_to_client() const { return forwarded_[1]; }
    int connections() const { return connections_; }

  private:
    struct connection;
    struct direction {
        std::mutex mutex;
        token_bucket bucket;
    };

    void accept_loop();
    void serve(const std::shared_ptr<connection> &c);
    void pump(int from, int to, int way);
    bool send_paced(int to, const char *data, std::size_t size, int way);
    void pause(std::chrono::nanoseconds length);
    pacing_clock::time_point now() const;
    void reap_finished();

    int target_port_;
    proxy_clock clock_;
    ferncove_support::unique_fd listener_;
    ferncove_support::unique_fd wake_; // an eventfd that tells the accept loop to stop
    int port_ = 0;
    std::unique_ptr<direction> directions_[2];
    std::atomic<std::uint64_t> forwarded_[2] = {0, 0};
    std::atomic<int> connections_{0};

    std::mutex stop_mutex_;
    std::condition_variable stop_signal_;
    bool stopping_ = false;
    bool held_ = false; // guarded by stop_mutex_, told by stop_signal_

    std::mutex connections_mutex_;
    std::list<std::shared_ptr<connection>> open_;
    std::thread acceptor_;
};

} // namespace ferncove_cli_test
