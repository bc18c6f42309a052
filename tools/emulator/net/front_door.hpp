// The emulator's own accepting of connections, in front of httplib's request
// handling. One thread waits on every connection at once (epoll): it reads
// each request's head and then its body, and writes each answer, as the
// socket allows, under time limits and size bounds. A client that sends
// nothing, trickles, sends an endless request line or reads its answer
// slowly holds a descriptor and some buffers, never a thread. Only a
// request that has arrived whole is handed to one of a fixed number of
// workers, which runs httplib's parsing and routing over it in memory and
// keeps the answer for the waiting thread to send: workers only ever do
// the request's own work. Between requests of a kept-alive connection it
// waits for the next head.
#pragma once

#include "net/byte_spool.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ferncove_emulator {

struct door_limits {
    // From the moment a connection waits for a request (accepted, or done
    // with the one before) until that request's head has arrived whole,
    // TLS handshake included.
    std::chrono::milliseconds head_time{10000};
    // Reading a body, or writing an answer, making no progress for this
    // long ends the request.
    std::chrono::milliseconds stall_time{10000};
    // From the moment a connection waits for a request until its answer
    // has been written whole.
    std::chrono::milliseconds request_time{300000};
    size_t request_line_bytes = 8192;         // longer: 414
    size_t header_line_bytes = 8192;          // one header line; longer: 431
    size_t head_bytes = 32768;                // request line and headers; more: 431
    uint64_t body_bytes = uint64_t{64} << 20; // declared more: refused unread
    // Open connections from one client address; more are closed at once.
    size_t connections_per_address = 256;
    // Requests one connection carries; the answer to the last says
    // "Connection: close".
    size_t requests_per_connection = 1000;
    size_t workers = 16;
};

// An httplib server whose request handling is run over a stream given to
// it, rather than over the connections it would accept itself.
template <typename Base> class handed_server : public Base {
  public:
    template <typename... Arguments>
    explicit handed_server(Arguments &&...arguments) : Base(std::forward<Arguments>(arguments)...) {
        // httplib ends an answer it streams once its own listening socket
        // is gone; it has none here, so it is given a stand-in descriptor
        // that it never uses otherwise (stop() is never called).
        stand_in_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        this->svr_sock_ = stand_in_;
        // Range headers never reach httplib (drop_set_aside_headers), so
        // every answer is whole and says so; httplib would otherwise offer
        // "bytes" in its answer to a HEAD.
        this->set_default_headers({{"Accept-Ranges", "none"}});
    }
    ~handed_server() override {
        this->svr_sock_ = INVALID_SOCKET;
        if (stand_in_ >= 0)
            ::close(stand_in_);
    }
    handed_server(const handed_server &) = delete;
    handed_server &operator=(const handed_server &) = delete;

    // Handles the request on the stream; false when the connection is to
    // end: `close` (the answer then says so), an error, the client asked
    // for it, or the server serves one request per connection
    // (set_keep_alive_max_count(1)).
    bool handle(httplib::Stream &stream, bool close) {
        close |= this->keep_alive_max_count_ <= 1;
        bool closed = false;
        const bool ok = this->process_request(stream, close, closed, setup_);
        return ok && !closed && !close;
    }

    // Called with each request once its head is parsed, before it is routed.
    void set_request_setup(std::function<void(httplib::Request &)> setup) {
        setup_ = std::move(setup);
    }

  private:
    int stand_in_ = -1;
    std::function<void(httplib::Request &)> setup_ = [](httplib::Request &) {};
};

struct door_handler {
    // Whether a request that comes with a body is answered from its head
    // alone (a refusal: unknown endpoint, wrong key...). Its body is then
    // never read as anything: the answer says "Connection: close", and
    // what the client still sends is dropped. Called on the waiting
    // thread, so it must be quick.
    std::function<bool(const httplib::Request &)> refuses_body;
    // Handles one whole request read from the stream, writing its answer
    // there; `close`: the connection ends after it. Whether the connection
    // may carry another request.
    std::function<bool(httplib::Stream &, bool close)> handle;
    // Told of each connection accepted (and not closed at once for its
    // address's bound), with the client's address and port ("127.0.0.1:
    // 40124", "[::1]:40124"); none: nothing is told. Called on the waiting
    // thread.
    std::function<void(const std::string &peer)> accepted;
};

class front_door {
  public:
    // `tls` null: plain HTTP. The context is the caller's and outlives this.
    front_door(door_handler handler, SSL_CTX *tls, door_limits limits = {});
    ~front_door();
    front_door(const front_door &) = delete;
    front_door &operator=(const front_door &) = delete;

    // Binds the host and port (0: a free one) and answers the port; throws
    // a std::runtime_error saying why when it cannot.
    int bind(const std::string &host, int port);
    // Serves until stop() and until the requests under way then have
    // ended; false when it could not.
    bool run();
    // Stops accepting and closes the connections waiting for a request.
    void stop();
    bool is_running() const { return running_; }

    struct connection;
    struct exchange;

  private:
    using clock = std::chrono::steady_clock;
    void wait_loop();
    void work_loop();
    void accept_all();
    void take_returned();
    void close_idle();
    bool serving_any() const;
    void expire(clock::time_point now);

    void start_waiting(connection &client);
    void advance(connection &client);
    void read_head(connection &client);
    void begin_request(connection &client, size_t head_end);
    void read_body(connection &client);
    bool feed_body(connection &client, const char *bytes, size_t size);
    void answer_and_close(connection &client, const char *status_line);
    void hand_over(connection &client, bool cut_short);
    void start_answer(connection &client);
    void write_answer(connection &client);
    void start_draining(connection &client, uint64_t bytes);
    void drain(connection &client);
    void close_connection(connection &client);
    void watch(connection &client, unsigned events);
    void unwatch(connection &client);
    void set_deadline(connection &client, clock::time_point deadline);
    void progress_made(connection &client);

    door_handler handler_;
    SSL_CTX *tls_;
    door_limits limits_;
    int listener_ = -1;
    int epoll_ = -1;
    int wake_ = -1; // eventfd: returned requests, or stop
    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};
    bool stopped_ = false; // the waiting thread has seen stopping_

    // Owned by the waiting thread: every open connection, its deadline, and
    // how many come from each address.
    std::list<std::unique_ptr<connection>> open_;
    std::set<std::pair<clock::time_point, connection *>> deadlines_;
    std::map<std::string, size_t> per_address_;

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::unique_ptr<exchange>> requests_;  // for the workers, first come first
    std::vector<std::unique_ptr<exchange>> answered_; // back from them
    bool finished_ = false;                           // the workers are to end
    std::vector<std::thread> workers_;
};

} // namespace ferncove_emulator
