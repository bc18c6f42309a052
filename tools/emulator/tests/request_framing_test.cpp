// Where a request body ends, told from the head and from the chunked
// framing: the front door's framing decides where the next request
// begins, so a head whose framing could be read two ways is `unclear`,
// and a chunked body is followed to its exact end, fed whole or a byte at
// a time.
#include "net/request_framing.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using ferncove_emulator::body_framing;
using ferncove_emulator::chunked_framing;
using ferncove_emulator::read_request_head;

TEST(request_framing, HeadTellsTheFraming) {
    const struct {
        const char *headers;
        body_framing::kind_t kind;
        uint64_t bytes;
    } cases[] = {
        {"", body_framing::none, 0},
        {"Content-Length: 0\r\n", body_framing::none, 0},
        {"Content-Length: 12\r\n", body_framing::length, 12},
        {"content-length:  999999999999 \r\n", body_framing::length, 999999999999},
        {"Content-Length: 12\r\nContent-Length: 12\r\n", body_framing::length, 12},
        {"Content-Length: 12\r\nContent-Length: 13\r\n", body_framing::unclear, 0},
        {"Content-Length: 1x\r\n", body_framing::unclear, 0},
        {"Content-Length: -1\r\n", body_framing::unclear, 0},
        {"Content-Length: 99999999999999999999\r\n", body_framing::unclear, 0},
        {"Transfer-Encoding: chunked\r\n", body_framing::chunked, 0},
        {"transfer-encoding: Chunked\r\n", body_framing::chunked, 0},
        {"Transfer-Encoding: chunked\r\nContent-Length: 12\r\n", body_framing::unclear, 0},
        {"Transfer-Encoding: gzip, chunked\r\n", body_framing::unclear, 0},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", body_framing::unclear, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.headers);
        const auto head = read_request_head(std::string("POST /api/up%6Coad?x=1 HTTP/1.1\r\n") +
                                            c.headers + "\r\n");
        ASSERT_TRUE(head);
        EXPECT_EQ(head->framing.kind, c.kind);
        EXPECT_EQ(head->framing.bytes, c.bytes);
        EXPECT_EQ(head->request.method, "POST");
        EXPECT_EQ(head->request.path, "/api/upload");
    }
    EXPECT_TRUE(
        read_request_head("POST /x HTTP/1.1\r\nExpect: 100-Continue\r\n\r\n")->expects_continue);
    EXPECT_FALSE(read_request_head("POST /x HTTP/1.1\r\n\r\n")->expects_continue);
    for (const char *line :
         {"GARBAGE\r\n\r\n", "GET  / HTTP/1.1\r\n\r\n", "GET / HTTP/1.1 x\r\n\r\n"})
        EXPECT_FALSE(read_request_head(line)) << line;
}

// Feeds `bytes` whole, or `piece` at a time, until the framing stops
// reading; the bytes it took.
size_t fed(chunked_framing &framing, const std::string &bytes, size_t piece) {
    size_t taken = 0;
    while (taken < bytes.size() && framing.state() == chunked_framing::reading) {
        const size_t size =
            piece == 0 ? bytes.size() - taken : std::min(piece, bytes.size() - taken);
        const size_t took = framing.feed(std::string_view(bytes).substr(taken, size));
        taken += took;
        if (took < size)
            break;
    }
    return taken;
}

TEST(request_framing, ChunkedBodyEndsExactlyWhereItsFramingSays) {
    const std::string next = "GET / HTTP/1.1\r\n\r\n";
    const struct {
        const char *label;
        std::string body; // up to where the framing is to stop
        chunked_framing::state_t state;
    } cases[] = {
        {"two chunks, the limit reached", "5\r\nhello\r\n5;ext=1\r\n worl\r\n0\r\n\r\n",
         chunked_framing::complete},
        {"bare line ends", "5\nhello\n0\n\n", chunked_framing::complete},
        {"trailers", "1\r\nx\r\n0\r\nX-Sum: 1\r\n\r\n", chunked_framing::complete},
        {"upper-case size", "A\r\n0123456789\r\n0\r\n\r\n", chunked_framing::complete},
        {"no size", "\r\n", chunked_framing::malformed},
        {"not hex", "g\r\n", chunked_framing::malformed},
        {"data longer than its size", "1\r\nxy", chunked_framing::malformed},
        {"a size too large to be real", "1000000000000000\r\n", chunked_framing::malformed},
        {"over the limit", "B\r\n0123456789a", chunked_framing::too_large},
        {"over the limit in pieces", "5\r\n01234\r\n6\r\n56789a", chunked_framing::too_large},
    };
    for (const auto &c : cases) {
        for (const size_t piece : {size_t{0}, size_t{1}, size_t{3}}) {
            SCOPED_TRACE(std::string(c.label) + ", pieces of " + std::to_string(piece));
            chunked_framing framing(10);
            const size_t taken = fed(framing, c.body + next, piece);
            EXPECT_EQ(framing.state(), c.state);
            // Complete: the next request is left whole. Otherwise: nothing
            // past the byte that decided it is taken.
            EXPECT_EQ(taken, c.body.size());
        }
    }
    chunked_framing unfinished(10);
    EXPECT_EQ(fed(unfinished, "5\r\nhel", 1), 6u);
    EXPECT_EQ(unfinished.state(), chunked_framing::reading);
}

} // namespace
