// The emulator's own accepting of connections, in front of httplib's request
// handling. One thread waits on every connection at once (epoll) and reads
// each request's head itself, under a time limit and a size bound, so that
// a client that sends nothing, trickles, or sends an endless request line
// holds a few kilobytes and no thread. Only a connection whose head has
// arrived whole is handed to one of a fixed number of workers, which runs
// httplib's parsing and routing over it; between requests of a kept-alive
// connection it goes back to the waiting thread.
#pragma once

#include <fcntl.h>
#include <httplib.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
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
    // Each read of a body, and each write of an answer, that makes no
    // progress for this long ends the connection.
    std::chrono::milliseconds stall_time{10000};
    size_t request_line_bytes = 8192; // longer: 414
    size_t header_line_bytes = 8192;  // one header line; longer: 431
    size_t head_bytes = 32768;        // request line and headers; more: 431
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
    }
    ~handed_server() override {
        this->svr_sock_ = INVALID_SOCKET;
        if (stand_in_ >= 0)
            ::close(stand_in_);
    }
    handed_server(const handed_server &) = delete;
    handed_server &operator=(const handed_server &) = delete;

    // Handles the next request on the stream; false when the connection is
    // to end (an error, or the client asked for it).
    bool handle(httplib::Stream &stream) {
        bool closed = false;
        const bool ok = this->process_request(stream, false, closed, setup_);
        return ok && !closed;
    }

    // Called with each request once its head is parsed, before it is routed.
    void set_request_setup(std::function<void(httplib::Request &)> setup) {
        setup_ = std::move(setup);
    }

  private:
    int stand_in_ = -1;
    std::function<void(httplib::Request &)> setup_ = [](httplib::Request &) {};
};

class front_door {
  public:
    using handler = std::function<bool(httplib::Stream &)>;
    // `tls` null: plain HTTP. The context is the caller's and outlives this.
    front_door(handler handle, SSL_CTX *tls, door_limits limits = {});
    ~front_door();
    front_door(const front_door &) = delete;
    front_door &operator=(const front_door &) = delete;

    // Binds the host and port (0: a free one) and answers the port; throws
    // a std::runtime_error saying why when it cannot.
    int bind(const std::string &host, int port);
    // Serves until stop(); false when it could not.
    bool run();
    void stop();
    bool is_running() const { return running_; }

    struct connection;

  private:
    using clock = std::chrono::steady_clock;
    void wait_loop();
    void work_loop();
    void accept_all();
    void start_waiting(std::unique_ptr<connection> client);
    void advance(connection &client);
    void answer_and_close(connection &client, const char *status_line);
    void close_waiting(connection &client);
    void hand_over(connection &client);
    void rearm(connection &client, unsigned events);

    handler handle_;
    SSL_CTX *tls_;
    door_limits limits_;
    int listener_ = -1;
    int epoll_ = -1;
    int wake_ = -1; // eventfd: returned connections, or stop
    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};

    // Owned by the waiting thread: connections waiting for a head, oldest
    // first (all wait the same time, so this is also deadline order).
    std::list<std::unique_ptr<connection>> waiting_;

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::unique_ptr<connection>> heads_;     // for the workers, first come first
    std::vector<std::unique_ptr<connection>> returned_; // back from them
    std::vector<std::thread> workers_;
};

} // namespace ferncove_emulator
