// A wide-area link on loopback, for the benchmarks: a TCP relay from
// 127.0.0.1 to a local port that gives every connection what a long link
// between the tool and the service would.
//
// - Each byte arrives a delay after it left, each way (default 40 ms).
// - One rate per direction, shared by every connection (default 20 Mbit/s):
//   the bytes of all connections leave one after the other, in the order
//   they were read, and at most a queue's worth (default 50 ms at the rate)
//   waits to leave, as in a router's buffer in front of the link.
// - A new connection carries nothing for one round trip after it was
//   accepted: the TCP handshake's SYN and SYN-ACK.
// - At most a window (default 1 MiB) is in flight per connection and
//   direction: read from one side and not yet acknowledged from the other
//   (an acknowledgement takes the delay back).
//
//   ferncove_wan_relay TARGET_PORT [--delay-ms N] [--mbit N] [--window-kib N]
//                      [--queue-ms N]
//
// Prints "listening 127.0.0.1:PORT", then "accepted N" for each connection
// as it comes and a line for each connection that ends: "ended N up=BYTES down=BYTES group=NAME
// open=K", where the group is the key exchange the server chose in its TLS 1.3 ServerHello (read
// from the clear bytes of the handshake; "unknown" when there was none) and K the connections still
// open. Runs until killed. Everything stays on loopback.
#include "unique_fd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using ferncove_support::unique_fd;
using clock_type = std::chrono::steady_clock;
using std::chrono::nanoseconds;

struct link_settings {
    nanoseconds one_way = std::chrono::milliseconds(40);
    std::uint64_t bytes_per_second = 20'000'000 / 8;
    std::size_t window = 1 << 20;
    nanoseconds queue = std::chrono::milliseconds(50);
};

constexpr std::size_t chunk_size = 16 * 1024;

// One direction of the link, shared by every connection: when the last
// byte given to it will have left.
class shared_rate {
  public:
    explicit shared_rate(const link_settings &link) : link_(link) {}

    // Waits while the queue in front of the link is full, then books `size`
    // bytes no earlier than `not_before`; returns when they have left.
    clock_type::time_point book(std::size_t size, clock_type::time_point not_before) {
        std::unique_lock lock(mutex_);
        for (;;) {
            const auto now = clock_type::now();
            if (busy_until_ - now <= link_.queue)
                break;
            const auto room_at = busy_until_ - link_.queue;
            lock.unlock();
            std::this_thread::sleep_until(room_at);
            lock.lock();
        }
        const auto start = std::max({clock_type::now(), busy_until_, not_before});
        busy_until_ = start + nanoseconds(size * 1'000'000'000ULL / link_.bytes_per_second);
        return busy_until_;
    }

  private:
    const link_settings &link_;
    std::mutex mutex_;
    clock_type::time_point busy_until_ = clock_type::now();
};

// The TLS 1.3 key exchange group in a ServerHello at the start of `bytes`;
// empty while more bytes are needed, "unknown" when there is none.
std::string server_hello_group(const std::string &bytes) {
    const auto u8 = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
    const auto u16 = [&](std::size_t at) { return (u8(at) << 8) | u8(at + 1); };
    if (bytes.size() < 6)
        return {};
    if (u8(0) != 0x16 || u8(5) != 0x02)
        return "unknown";
    // Record header (5), handshake header (4), version (2), random (32).
    std::size_t at = 5 + 4 + 2 + 32;
    if (bytes.size() < at + 1)
        return {};
    at += 1 + u8(at); // the session id
    at += 2 + 1;      // cipher suite, compression
    if (bytes.size() < at + 2)
        return {};
    const std::size_t end = at + 2 + static_cast<std::size_t>(u16(at));
    at += 2;
    if (bytes.size() < end)
        return bytes.size() > 4096 ? "unknown" : std::string();
    while (at + 4 <= end) {
        const int type = u16(at);
        const std::size_t length = static_cast<std::size_t>(u16(at + 2));
        if (type == 0x0033 && length >= 2) {
            switch (u16(at + 4)) {
            case 0x0017:
                return "P-256";
            case 0x0018:
                return "P-384";
            case 0x0019:
                return "P-521";
            case 0x001d:
                return "X25519";
            case 0x001e:
                return "X448";
            case 0x11ec:
                return "X25519MLKEM768";
            default:
                return "group " + std::to_string(u16(at + 4));
            }
        }
        at += 4 + length;
    }
    return "unknown"; // TLS 1.2, whose key exchange comes in a later message
}

// What one side has sent and the other not yet been given, in order.
class stream {
  public:
    struct piece {
        clock_type::time_point due; // when it arrives at the far end
        std::string bytes;          // empty: the sender has finished
    };

    explicit stream(const link_settings &link) : link_(link) {}

    // Waits until the window has room; returns how much may be read now.
    std::size_t wait_for_window() {
        std::unique_lock lock(mutex_);
        for (;;) {
            while (!acks_.empty() && acks_.front().first <= clock_type::now()) {
                in_flight_ -= acks_.front().second;
                acks_.pop_front();
            }
            if (in_flight_ < link_.window || stopped_)
                return std::min(chunk_size, link_.window - std::min(in_flight_, link_.window));
            if (acks_.empty())
                changed_.wait(lock);
            else
                changed_.wait_until(lock, acks_.front().first);
        }
    }

    void put(piece p) {
        const std::lock_guard lock(mutex_);
        in_flight_ += p.bytes.size();
        pieces_.push_back(std::move(p));
        changed_.notify_all();
    }

    // The next piece, once one is there; none after a stop.
    bool take(piece &into) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !pieces_.empty() || stopped_; });
        if (pieces_.empty())
            return false;
        into = std::move(pieces_.front());
        pieces_.pop_front();
        return true;
    }

    // The far end has taken `size` bytes; the sender hears it a delay later.
    void delivered(std::size_t size) {
        const std::lock_guard lock(mutex_);
        acks_.emplace_back(clock_type::now() + link_.one_way, size);
        changed_.notify_all();
    }

    void stop() {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
        changed_.notify_all();
    }

  private:
    const link_settings &link_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<piece> pieces_;
    std::deque<std::pair<clock_type::time_point, std::size_t>> acks_;
    std::size_t in_flight_ = 0;
    bool stopped_ = false;
};

bool send_all(int fd, const char *data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

class relay {
  public:
    relay(int target_port, link_settings link)
        : target_port_(target_port), link_(link), rates_{shared_rate(link_), shared_rate(link_)} {}

    [[noreturn]] void run(int listener) {
        for (;;) {
            unique_fd client(accept(listener, nullptr, nullptr));
            if (!client)
                continue;
            const auto accepted = clock_type::now();
            unique_fd server(connect_to_target());
            if (!server)
                continue;
            no_delay(client.get());
            no_delay(server.get());
            open_++;
            announce_accepted(accepted_ + 1);
            std::thread(&relay::carry, this, std::make_shared<unique_fd>(std::move(client)),
                        std::make_shared<unique_fd>(std::move(server)), accepted, ++accepted_)
                .detach();
        }
    }

  private:
    void announce_accepted(int number) {
        const std::lock_guard lock(print_mutex_);
        std::printf("accepted %d\n", number);
        std::fflush(stdout);
    }

    static void no_delay(int fd) {
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }

    int connect_to_target() const {
        unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(target_port_));
        if (!fd || connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            return -1;
        return fd.release();
    }

    // Reads from `from` into the link; `way` 0 is client to server.
    void read_side(int from, stream &s, int way, clock_type::time_point not_before,
                   std::uint64_t &total, std::string *hello) {
        std::vector<char> buffer(chunk_size);
        for (;;) {
            const std::size_t room = s.wait_for_window();
            ssize_t n = ::recv(from, buffer.data(), std::max<std::size_t>(room, 1), 0);
            if (n < 0 && errno == EINTR)
                continue;
            const std::size_t got = n > 0 ? static_cast<std::size_t>(n) : 0;
            const auto left = rates_[way].book(got, not_before);
            s.put({left + link_.one_way, std::string(buffer.data(), got)});
            total += got;
            if (hello && hello->size() < 8192)
                hello->append(buffer.data(), got);
            if (got == 0)
                break;
        }
    }

    // Gives the far side each piece when it is due.
    static void write_side(int to, int from, stream &s) {
        stream::piece p;
        while (s.take(p)) {
            std::this_thread::sleep_until(p.due);
            if (p.bytes.empty()) {
                shutdown(to, SHUT_WR);
                return;
            }
            if (!send_all(to, p.bytes.data(), p.bytes.size())) {
                // The far side is gone: so is the whole connection.
                shutdown(to, SHUT_RDWR);
                shutdown(from, SHUT_RDWR);
                s.stop();
                return;
            }
            s.delivered(p.bytes.size());
        }
    }

    void carry(std::shared_ptr<unique_fd> client, std::shared_ptr<unique_fd> server,
               clock_type::time_point accepted, int number) {
        stream up(link_), down(link_);
        std::uint64_t sent_up = 0, sent_down = 0;
        std::string hello;
        const auto after_handshake = accepted + 2 * link_.one_way;
        const int c = client->get(), s = server->get();
        std::thread up_writer(write_side, s, c, std::ref(up));
        std::thread down_writer(write_side, c, s, std::ref(down));
        std::thread down_reader([&] { read_side(s, down, 1, after_handshake, sent_down, &hello); });
        read_side(c, up, 0, after_handshake, sent_up, nullptr);
        down_reader.join();
        up_writer.join();
        down_writer.join();
        up.stop();
        down.stop();
        std::string group = server_hello_group(hello);
        if (group.empty())
            group = "unknown";
        const int still_open = --open_;
        const std::lock_guard lock(print_mutex_);
        std::printf("ended %d up=%llu down=%llu group=%s open=%d\n", number,
                    static_cast<unsigned long long>(sent_up),
                    static_cast<unsigned long long>(sent_down), group.c_str(), still_open);
        std::fflush(stdout);
    }

    int target_port_;
    link_settings link_;
    shared_rate rates_[2];
    std::atomic<int> open_{0};
    int accepted_ = 0;
    std::mutex print_mutex_;
};

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: ferncove_wan_relay TARGET_PORT [--delay-ms N] [--mbit N] "
                         "[--window-kib N] [--queue-ms N]\n");
    std::exit(2);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argc % 2 != 0)
        usage();
    const int target = std::atoi(argv[1]);
    link_settings link;
    for (int i = 2; i < argc; i += 2) {
        const std::string name = argv[i];
        const double value = std::atof(argv[i + 1]);
        if (value <= 0 && name != "--delay-ms" && name != "--queue-ms")
            usage();
        if (name == "--delay-ms")
            link.one_way = nanoseconds(static_cast<std::int64_t>(value * 1e6));
        else if (name == "--mbit")
            link.bytes_per_second = static_cast<std::uint64_t>(value * 1e6 / 8);
        else if (name == "--window-kib")
            link.window = static_cast<std::size_t>(value * 1024);
        else if (name == "--queue-ms")
            link.queue = nanoseconds(static_cast<std::int64_t>(value * 1e6));
        else
            usage();
    }
    if (target <= 0 || target > 65535)
        usage();

    unique_fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (!listener || bind(listener.get(), reinterpret_cast<sockaddr *>(&address), size) != 0 ||
        listen(listener.get(), 1024) != 0 ||
        getsockname(listener.get(), reinterpret_cast<sockaddr *>(&address), &size) != 0) {
        std::fprintf(stderr, "ferncove_wan_relay: cannot listen on 127.0.0.1: %s\n",
                     std::strerror(errno));
        return 1;
    }
    std::printf("listening 127.0.0.1:%d\n", ntohs(address.sin_port));
    std::fflush(stdout);
    relay(target, link).run(listener.get());
}
