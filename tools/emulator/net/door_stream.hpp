// A connection's bytes, plain or over TLS, read and written without
// waiting, and the stream a worker hands httplib: a whole request, already
// received, and the answer, kept until the front door has sent it.
#pragma once

#include "net/byte_spool.hpp"

#include <httplib.h>
#include <openssl/ssl.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace ferncove_emulator {

// The span in whole milliseconds, at least 0, as epoll_wait() takes it.
int milliseconds_of(std::chrono::milliseconds span);

// One read without waiting: bytes, 0 at the end, -1 with `again` when
// nothing is there yet (`wants_write`: TLS needs to write first), -1 on error.
ssize_t read_some(int fd, SSL *ssl, char *into, size_t size, bool &again, bool &wants_write);

// One write without waiting: bytes written, -1 with `again` when the
// socket takes nothing now (`wants_read`: TLS needs to read first), -1 on
// error. Over TLS, a write that must be repeated is repeated with the
// same bytes.
ssize_t write_some(int fd, SSL *ssl, const char *data, size_t size, bool &again, bool &wants_read);

// What a worker hands httplib: the request's head and its body as the
// front door received them, then the end; what httplib writes is kept in
// `answer`. A body cut short (it stopped arriving, or went past the limit)
// ends in a failed read, as the connection's own read would have failed.
class door_stream final : public httplib::Stream {
  public:
    door_stream(int fd, const std::string &head, const byte_spool &body, bool cut_short,
                byte_spool &answer)
        : fd_(fd), head_(head), body_(body), cut_short_(cut_short), answer_(answer) {}

    bool is_readable() const override { return true; }
    bool is_writable() const override { return !failed_; }
    ssize_t read(char *into, size_t size) override;
    ssize_t write(const char *data, size_t size) override;
    // The answer could not be kept (a full disk): it is not to be sent.
    bool failed() const { return failed_; }
    void get_remote_ip_and_port(std::string &ip, int &port) const override;
    void get_local_ip_and_port(std::string &ip, int &port) const override;
    socket_t socket() const override { return fd_; }

  private:
    int fd_; // for its addresses only
    const std::string &head_;
    const byte_spool &body_;
    bool cut_short_;
    byte_spool &answer_;
    uint64_t offset_ = 0; // into the head, then the body
    // httplib reads a few KiB at a time: a body in a file is read ahead.
    std::string ahead_;
    size_t ahead_at_ = 0;
    bool failed_ = false;
};

} // namespace ferncove_emulator
