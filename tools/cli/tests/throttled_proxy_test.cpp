// The throttled proxy of the tests: its pacing on an injected clock (exact,
// no timing), and data through it byte for byte in both directions.
#include "throttled_proxy.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <random>
#include <thread>

using namespace ferncove_cli_test;
using ferncove_support::unique_fd;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

namespace {

constexpr std::uint64_t ns_per_second = 1'000'000'000;
// Origin of the made-up times. The bucket is handed the time with each call, so its tests name
// exact instants and wait for nothing.
const pacing_clock::time_point t0{};

// Echoes every connection back until the client ends its side, then ends
// its own.
class echo_server {
  public:
    // The thread starts in the constructor's body, after every member it uses is built. It takes
    // connections one after another and gives each its own echoing thread, so one slow client does
    // not hold up the others.
    echo_server() : listener_(listen_on_loopback(port_)) {
        acceptor_ = std::thread([this] {
            for (;;) {
                unique_fd fd(accept(listener_.get(), nullptr, nullptr));
                if (!fd)
                    return; // the listener was shut down
                const std::lock_guard lock(mutex_);
                // The closure owns the descriptor, so it stays open for as long as its thread
                // echoes, while echo() works on the bare number.
                echoers_.emplace_back([fd = std::move(fd)] { echo(fd.get()); });
            }
        });
    }
    ~echo_server() {
        // Shutting the listener down wakes the blocked accept(), which then fails and ends the
        // acceptor. Once that is joined nothing adds to echoers_, so the loop below reads it
        // without the mutex. Each echoer ends when its connection does, so whatever holds
        // connections here must be gone first, or the join waits.
        shutdown(listener_.get(), SHUT_RDWR);
        acceptor_.join();
        for (std::thread &echoer : echoers_)
            echoer.join();
    }
    int port() const { return port_; }

  private:
    static void echo(int fd) {
        char block[8192];
        for (;;) {
            const ssize_t got = recv(fd, block, sizeof block, 0);
            // An end of data (0), a failed read (-1) and a failed send all stop the echo the same
            // way.
            if (got <= 0 || !send_all(fd, block, static_cast<std::size_t>(got)))
                break;
        }
        // Closes the sending side after the echoed bytes, so that the reader gets them all and
        // then an end.
        shutdown(fd, SHUT_WR);
    }

    // Declared before listener_, as members are initialized in this order: the 0 is in place
    // before listen_on_loopback(port_) runs. The other way round, it would overwrite the port.
    int port_ = 0;
    unique_fd listener_;
    std::mutex mutex_;
    std::vector<std::thread> echoers_;
    std::thread acceptor_;
};

// A fixed seed gives the same bytes in every run. Clients with different seeds get different data,
// so bytes that cross between connections show up as a mismatch.
std::string pattern_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char &byte : bytes)
        byte = static_cast<char>(generator() & 0xFF);
    return bytes;
}

// Sends `data` through a new connection to `port`, ends the sending side,
// and returns everything read back until the other side ended.
std::string round_trip(int port, const std::string &data) {
    const unique_fd fd = connect_to_loopback(port);
    if (!fd)
        return "(refused)";
    // Sending needs its own thread because the echo comes back meanwhile. If one thread sent
    // everything before reading, the buffers of both directions could fill and each side would
    // wait for the other.
    std::thread writer([&] {
        send_all(fd.get(), data.data(), data.size());
        shutdown(fd.get(), SHUT_WR);
    });
    std::string received;
    char block[8192];
    // A read error ends the loop as an end of data does, so a broken connection shows as text
    // shorter than what was sent.
    for (ssize_t got; (got = recv(fd.get(), block, sizeof block, 0)) > 0;)
        received.append(block, static_cast<std::size_t>(got));
    writer.join();
    return received;
}

long double seconds_since_start(pacing_clock::time_point now) {
    return static_cast<long double>((now - t0).count()) / ns_per_second;
}

// A clock that only a sleep moves.
struct fake_clock {
    // Atomic, as several threads may read and advance it at once.
    std::atomic<std::int64_t> elapsed_ns{0};
    // A pause returns at once and adds its length to the time. Both functions keep a pointer to
    // this object, so it has to outlive the proxy that uses them: tests declare it first.
    proxy_clock clock() {
        return {[this] { return t0 + nanoseconds(elapsed_ns.load()); },
                [this](nanoseconds pause) { elapsed_ns += pause.count(); }};
    }
};

} // namespace

TEST(TokenBucket, GrantsTheBurstThenPacesAtTheRate) {
    // At 1000 B/s one byte is earned each millisecond, and at most 100 are kept.
    token_bucket bucket(1000, 100, t0);
    EXPECT_EQ(bucket.take(1000, t0), 100u);
    EXPECT_EQ(bucket.take(1, t0), 0u);
    // The wait is for what one take can give: 1000 bytes asked are capped at the burst of 100,
    // hence 100 ms and not 1 s.
    EXPECT_EQ(bucket.wait_for(1000, t0), milliseconds(100)) << "a whole burst";
    EXPECT_EQ(bucket.wait_for(10, t0), milliseconds(10));
    EXPECT_EQ(bucket.take(1000, t0 + milliseconds(9)), 9u);
    EXPECT_EQ(bucket.take(1000, t0 + milliseconds(9)), 0u);
    // From 9 ms to 500 ms 491 bytes are earned but 100 kept; taking 5 leaves the 95 of the next
    // line.
    EXPECT_EQ(bucket.take(5, t0 + milliseconds(500)), 5u) << "never more than asked";
    EXPECT_EQ(bucket.take(1000, t0 + milliseconds(500)), 95u) << "idle time refills to a burst";
}

TEST(TokenBucket, NeverAheadOfTheRateAndNeverBehindItWhenKeptBusy) {
    for (const std::uint64_t rate : {1ull, 1000ull, 655'360ull, 1'000'000'000ull}) {
        // A burst of 50 ms at the rate, but at least one byte: 1000 B/s gives 50, while 1 B/s
        // would give 0 and nothing could be granted.
        const std::uint64_t burst = std::max<std::uint64_t>(rate / 20, 1);
        std::mt19937 generator(7);
        // Irregular asking: granted bytes never pass burst + rate x span.
        token_bucket irregular(rate, burst, t0);
        std::uint64_t granted = 0;
        pacing_clock::time_point now = t0;
        for (int step = 0; step < 20000; ++step) {
            now += nanoseconds(generator() % 3'000'000);
            granted += irregular.take(1 + generator() % 70000, now);
            ASSERT_LE(granted, burst + 1 + rate * seconds_since_start(now))
                << rate << " B/s, step " << step;
        }
        // Asking again exactly when told to: the rate is reached, give or
        // take a nanosecond of rounding per grant.
        token_bucket busy(rate, burst, t0);
        granted = 0;
        now = t0;
        constexpr int steps = 2000;
        for (int step = 0; step < steps; ++step) {
            const std::size_t wanted = 1 + generator() % 70000;
            now += busy.wait_for(wanted, now);
            const std::size_t got = busy.take(wanted, now);
            ASSERT_GE(got, std::min<std::uint64_t>(wanted, burst)) << "as long as it said";
            granted += got;
        }
        // The allowance is one nanosecond for each of the 2000 steps, in bytes: 2000 at 1 GB/s,
        // far less than one at 1000 B/s.
        EXPECT_GE(granted + rate * (steps / 1e9L), rate * seconds_since_start(now))
            << rate << " B/s";
    }
}

TEST(TokenBucket, ANewRateCountsFromThenAndKeepsWhatWasOwed) {
    token_bucket bucket(1000, 100, t0);
    ASSERT_EQ(bucket.take(100, t0), 100u); // 100 ms owed at 1000 B/s
    bucket.set_rate(100, t0);              // the same 100 bytes now take 1 s
    // 500 ms at the new 100 B/s earn 50 bytes; at the old rate the bucket would be full again.
    EXPECT_EQ(bucket.take(100, t0 + milliseconds(500)), 50u);
    EXPECT_EQ(bucket.wait_for(100, t0 + milliseconds(500)), milliseconds(1000));
    bucket.set_rate(1000, t0 + milliseconds(500));
    EXPECT_EQ(bucket.wait_for(100, t0 + milliseconds(500)), milliseconds(100));
}

TEST(ThrottledProxy, ConnectionsShareTheRateOnItsClock) {
    constexpr std::uint64_t rate = 64 * 1024;
    constexpr std::uint64_t burst = 4096;
    constexpr std::size_t size = 256 * 1024;
    for (const int clients : {1, 3}) {
        // Declared before the proxy, so destroyed after it: the proxy's connections are gone when
        // the echo server joins its threads. The clock comes first for the same reason.
        echo_server echo;
        fake_clock time;
        throttled_proxy proxy(echo.port(), rate, burst, time.clock());
        // Sized before the threads start, so each writes its own element and none moves.
        std::vector<std::string> sent, received(clients);
        std::vector<std::thread> threads;
        for (int i = 0; i < clients; ++i)
            sent.push_back(pattern_bytes(size, static_cast<unsigned>(i)));
        for (int i = 0; i < clients; ++i)
            threads.emplace_back([&, i] { received[i] = round_trip(proxy.port(), sent[i]); });
        for (std::thread &thread : threads)
            thread.join();

        EXPECT_EQ(received, sent) << clients << " clients";
        const std::uint64_t total = clients * size;
        EXPECT_EQ(proxy.bytes_to_target(), total);
        EXPECT_EQ(proxy.bytes_to_client(), total);
        EXPECT_EQ(proxy.connections(), clients);
        // Each direction alone needs (total - burst) / rate on the proxy's
        // clock; both directions' pauses move it.
        EXPECT_GE(time.elapsed_ns.load() * (rate / 1e9L), total - burst) << clients << " clients";
    }
}

TEST(ThrottledProxy, PassesDataByteForByteAndEndsAsTheEndsDo) {
    echo_server echo;
    // Runs on the proxy's default clock, at a rate where 4 MiB take about 4 ms. The 17 odd bytes
    // make the last block a partial one.
    throttled_proxy proxy(echo.port(), 1'000'000'000);
    const std::string data = pattern_bytes(4 * 1024 * 1024 + 17, 42);
    EXPECT_EQ(round_trip(proxy.port(), data), data);
    EXPECT_EQ(round_trip(proxy.port(), ""), "") << "an end with nothing sent passes too";
    EXPECT_EQ(proxy.bytes_to_target(), data.size());
    EXPECT_EQ(proxy.bytes_to_client(), data.size());
    EXPECT_EQ(proxy.connections(), 2);
}

TEST(ThrottledProxy, HoldsEachByteForItsDelayEachWayOnItsClock) {
    echo_server echo;
    fake_clock time;
    throttled_proxy proxy(echo.port(), 1'000'000'000, 0, time.clock());
    proxy.set_delay(milliseconds(50));
    const std::string data = pattern_bytes(300 * 1024 + 5, 7);
    EXPECT_EQ(round_trip(proxy.port(), data), data);
    // 50 ms each way make 100,000,000 ns. The data itself takes about 0.3 ms at this rate, so the
    // delays have to supply the rest.
    EXPECT_GE(time.elapsed_ns.load(), 100'000'000) << "there and back";
    EXPECT_EQ(round_trip(proxy.port(), ""), "") << "an end with nothing sent passes too";
    EXPECT_EQ(proxy.bytes_to_client(), data.size());
}

TEST(ThrottledProxy, StopsWithConnectionsStillOpenAndPausesPending) {
    echo_server echo;
    // Outside the block, so that both clients are still open when the proxy is destroyed.
    unique_fd idle, paced;
    {
        throttled_proxy proxy(echo.port(), 10, 1); // a byte every 100 ms
        idle = connect_to_loopback(proxy.port());
        paced = connect_to_loopback(proxy.port());
        ASSERT_TRUE(idle && paced);
        const std::string data(1000, 'x'); // 100 s at this rate
        ASSERT_TRUE(send_all(paced.get(), data.data(), data.size()));
        char byte = 0;
        ASSERT_EQ(recv(paced.get(), &byte, 1, 0), 1) << "the first byte came through";
    } // the proxy goes here, without waiting for the rest
    char byte = 0;
    // Drains what had already arrived. Either an end or a reset may follow, as data was still
    // under way; the idle connection must end plainly, with 0.
    for (ssize_t got; (got = recv(paced.get(), &byte, 1, 0)) > 0;) {
    }
    EXPECT_EQ(recv(idle.get(), &byte, 1, 0), 0) << "its clients see their connections end";
}
