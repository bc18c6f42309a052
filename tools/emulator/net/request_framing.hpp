// Where a request's body ends, told from its head, and the head read far
// enough to decide on the request before any of its body is read. The
// front door frames every body itself: what follows the end it finds is
// the next request or nothing, never what httplib made of the body.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ferncove_emulator {

struct body_framing {
    enum kind_t { none, length, chunked, unclear } kind = none;
    uint64_t bytes = 0; // for `length`
};

struct request_head {
    httplib::Request request; // method, target, path and headers only
    body_framing framing;
    bool expects_continue = false; // "Expect: 100-continue"
};

// Whether the two are the same text but for the case of ASCII letters.
bool equal_ignoring_case(std::string_view a, std::string_view b);

// The head (request line and header lines, up to and including the blank
// line), or nothing when its request line cannot be read. Conflicting or
// malformed Content-Length or Transfer-Encoding headers make the framing
// `unclear`: such a request is answered without reading anything more.
std::optional<request_head> read_request_head(std::string_view head);

// A chunked body followed as its bytes arrive: sizes, data, the line ends
// after each chunk, the last chunk and the trailer lines up to the blank one.
class chunked_framing {
  public:
    enum state_t { reading, complete, malformed, too_large };
    // `largest`: the most bytes of data (not counting the framing) accepted.
    explicit chunked_framing(uint64_t largest) : largest_(largest) {}

    // Takes bytes from the start of `bytes` and answers how many belong to
    // the body; fewer than given once the body is complete (the rest is
    // the next request), malformed (the rest is not looked at) or has
    // gone one byte past `largest` (that byte included).
    size_t feed(std::string_view bytes);
    state_t state() const { return state_; }

  private:
    enum step_t { size_line, data, data_end, trailer_line };
    bool end_line(); // a size or trailer line has ended; false if malformed

    uint64_t largest_;
    uint64_t data_bytes_ = 0;
    uint64_t chunk_left_ = 0;
    size_t trailers_ = 0;
    state_t state_ = reading;
    step_t step_ = size_line;
    std::string line_;
};

} // namespace ferncove_emulator
