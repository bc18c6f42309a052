// The records of front_door's connections, shared by its files: the
// connection's loop and answers (front_door.cpp) and the reading of its
// requests (door_reading.cpp).
#pragma once

#include "net/byte_spool.hpp"
#include "net/front_door.hpp"
#include "net/request_framing.hpp"

#include <openssl/ssl.h>
#include <unistd.h>

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>

namespace ferncove_emulator {

inline constexpr size_t read_block = 16384;
// What a refused client may still send after its answer is read and
// dropped, so that closing does not reset the connection before the
// answer is read; past this, or past its time, it is closed.
inline constexpr uint64_t drained_bytes_limit = uint64_t{1} << 20;

// Where a connection is: waiting for a head, reading a body, with a
// worker, sending the answer, or dropping what arrives before it closes.
enum class door_phase { head, body, work, answer, drain };

// A whole request on its way to a worker, and its answer on the way back.
struct front_door::exchange {
    connection *client = nullptr;
    int fd = -1;
    std::string head;
    byte_spool body;
    bool cut_short = false; // the body did not arrive whole, or was not read
    bool close = false;     // the connection ends with the answer
    byte_spool answer;
    bool keep = false;       // the connection may carry another request
    bool unsendable = false; // the answer could not be kept whole
};

struct front_door::connection {
    int fd = -1;
    SSL *ssl = nullptr;
    bool handshaken = false;
    bool watched = false; // registered with epoll
    door_phase at = door_phase::head;
    std::string address;                                    // address_key()
    std::list<std::unique_ptr<connection>>::iterator place; // in open_
    size_t requests = 0;                                    // begun on it so far

    // The head: received, not yet handled (a head, maybe more).
    std::string buffer;
    size_t scanned = 0;                  // bytes of buffer known to hold no end of head
    size_t line_end = std::string::npos; // of the request line
    size_t line_start = 0;               // of the header line being read

    clock::time_point request_deadline;
    clock::time_point deadline;
    bool timed = false; // in deadlines_

    // The body, as it arrives, and its framing.
    std::unique_ptr<exchange> job;
    body_framing::kind_t framing = body_framing::none;
    uint64_t body_left = 0;
    std::optional<chunked_framing> chunks;

    // What is being sent: a "100 Continue", or a window of the answer.
    std::string out;
    size_t out_sent = 0;
    byte_spool answer;
    uint64_t answer_at = 0;
    bool close_after = false;
    uint64_t drain_left = drained_bytes_limit;

    ~connection() {
        if (ssl)
            SSL_free(ssl);
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace ferncove_emulator
