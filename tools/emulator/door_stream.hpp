// A connection's bytes, plain or over TLS, read and written under a limit
// on how long each step may make no progress, and the stream over them
// that a worker hands httplib.
#pragma once

#include <httplib.h>
#include <openssl/ssl.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace ferncove_emulator {

// The span in whole milliseconds, at least 0, as poll() takes it.
int milliseconds_of(std::chrono::milliseconds span);

// Waits until the socket is ready for `events`, at most `limit`.
bool wait_for(int fd, short events, std::chrono::milliseconds limit);

// One read without waiting: bytes, 0 at the end, -1 with `again` when
// nothing is there yet (`wants_write`: TLS needs to write first), -1 on error.
ssize_t read_some(int fd, SSL *ssl, char *into, size_t size, bool &again, bool &wants_write);

// Writes everything, waiting at most `limit` for each bit of progress.
bool send_all(int fd, SSL *ssl, const char *data, size_t size, std::chrono::milliseconds limit);

// The stream a worker hands httplib: the bytes already read, then the
// connection itself.
class door_stream final : public httplib::Stream {
  public:
    door_stream(int fd, SSL *ssl, std::string &buffer, std::chrono::milliseconds stall)
        : fd_(fd), ssl_(ssl), buffer_(buffer), stall_(stall) {}
    ~door_stream() override { buffer_.erase(0, offset_); }

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char *into, size_t size) override;
    ssize_t write(const char *data, size_t size) override;
    // A read or write failed: what is left of the request, if anything,
    // cannot be told from a next one, so the connection ends.
    bool failed() const { return failed_; }
    void get_remote_ip_and_port(std::string &ip, int &port) const override;
    void get_local_ip_and_port(std::string &ip, int &port) const override;
    socket_t socket() const override { return fd_; }

  private:
    int fd_;
    SSL *ssl_;
    std::string &buffer_;
    size_t offset_ = 0;
    std::chrono::milliseconds stall_;
    bool failed_ = false;
};

} // namespace ferncove_emulator
