// A bare TLS server for answers no well-behaved HTTP server would give: it
// listens on 127.0.0.1 at a free port, takes the trusted certificate for
// ferncove.net, reads one request per connection and writes a scripted byte
// sequence back, exactly as given. It can also leave the handshake
// unanswered or drop the connection before it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace ferncove_test {

enum class raw_behaviour {
    play,                  // handshake, read the request, write the script, close
    never_handshake,       // accept the TCP connection and say nothing until stopped
    drop_before_handshake, // accept the TCP connection and close it at once
    // Play the script (with no ending), then read the next request on the
    // same connection and close it unanswered: a kept connection the
    // service closed just as the client sent on it.
    play_then_drop_next,
};

// A piece of a script written `times` times over: an answer of gibibytes
// costs one piece in memory, not the whole answer.
struct raw_part {
    std::string bytes;
    uint64_t times = 1;
};

// How a played connection ends once the script is written.
enum class raw_ending {
    close_notify, // a proper TLS closure
    abrupt,       // the TCP connection closed with no TLS closure
};

class raw_tls_server {
  public:
    // Starts listening and steers the library's transfers to this server.
    explicit raw_tls_server(std::string script, raw_ending ending = raw_ending::close_notify);
    explicit raw_tls_server(std::vector<raw_part> script,
                            raw_ending ending = raw_ending::close_notify);
    explicit raw_tls_server(raw_behaviour behaviour);
    // play_then_drop_next with its script.
    raw_tls_server(raw_behaviour behaviour, std::string script);
    ~raw_tls_server();
    raw_tls_server(const raw_tls_server &) = delete;
    raw_tls_server &operator=(const raw_tls_server &) = delete;

    int port() const { return port_; }
    int connections() const { return connections_; } // TCP connections accepted
    int requests() const { return requests_; }       // whole request heads read

    // Waits until `count` played connections have ended (the whole script
    // written, or the client gone), so that what follows is final.
    void wait_for_played(int count) const;
    // Waits until the server has ended `count` played connections on its
    // side (close_notify and FIN sent), whether or not the client has
    // closed them too.
    void wait_for_ended(int count) const;
    uint64_t bytes_written() const { return bytes_written_; } // taken by TLS, all connections
    bool script_completed() const { return completed_ > 0; }  // on some connection

  private:
    void start();
    void serve();
    void serve_connection(int fd);
    void play(int fd);
    bool wait_for_stop(int fd) const;
    void ignore_until_closed(int fd) const;

    raw_behaviour behaviour_;
    raw_ending ending_;
    std::vector<raw_part> script_;
    int listen_fd_ = -1;
    int stop_fd_ = -1; // an eventfd that wakes the server when it must stop
    int port_ = 0;
    std::atomic<int> connections_{0};
    std::atomic<int> requests_{0};
    std::atomic<int> played_{0};
    std::atomic<int> ended_{0};
    std::atomic<int> completed_{0};
    std::atomic<uint64_t> bytes_written_{0};
    std::thread thread_;
};

} // namespace ferncove_test
