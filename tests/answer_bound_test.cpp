// The bound on an answer's size: a body of up to 1 GiB (1,073,741,824
// bytes) is gathered, and a call whose answer is larger ends with
// FERNCOVE_ERR_TRANSFER, whether the server declares the length (refused
// at the head, before any of the body is held) or not (the transfer broken
// off once the bound is passed, what was gathered freed). The servers
// offer far more than they could ever send to a client that stopped
// reading, so that "the client hung up" is a fact the server saw, not a
// guess from a timing.
#include "answers.hpp"
#include "poison.hpp"
#include "raw_tls_server.hpp"
#include "temp_dir.hpp"

#include <ferncove.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

using namespace ferncove_test;

namespace {

constexpr uint64_t bound = uint64_t{1} << 30;
constexpr uint64_t mebibyte = uint64_t{1} << 20;
// What the loopback connection and TLS can hold between the server's
// writes and the client's reads, with room to spare: the kernel's socket
// buffers are tens of mebibytes at most.
constexpr uint64_t in_flight_at_most = 256 * mebibyte;

enum class call { info, list, remove, upload };

void PrintTo(call which, std::ostream *out) {
    static const char *const names[] = {"Info", "List", "Delete", "Upload"};
    *out << names[static_cast<int>(which)];
}

// Runs one call against the listening server; on failure checks that its
// out-parameter was left alone. On success the answer text (deletion,
// upload) goes to `answer`.
int32_t run(call which, answer_ptr &answer) {
    switch (which) {
    case call::info: {
        poisoned<ferncove_site_info> info;
        const int32_t code = ferncove_info("site", &info);
        if (code == FERNCOVE_OK)
            ferncove_free_info(&info);
        else
            EXPECT_TRUE(info.untouched());
        return code;
    }
    case call::list: {
        poisoned<ferncove_filelist> list;
        const int32_t code = ferncove_list("key", nullptr, &list);
        if (code == FERNCOVE_OK)
            ferncove_free_filelist(&list);
        else
            EXPECT_TRUE(list.untouched());
        return code;
    }
    case call::remove:
        return take_answer(answer,
                           [](char **text) { return ferncove_delete("key", nullptr, 0, text); });
    case call::upload: {
        const ferncove_support::temp_dir dir("ferncove-bound");
        const std::string local = dir.write("index.html", "<p>hello</p>").string();
        const char *locals[] = {local.c_str()};
        const char *dests[] = {"index.html"};
        return take_answer(
            answer, [&](char **text) { return ferncove_upload("key", locals, dests, 1, text); });
    }
    }
    return -1;
}

std::string ok_head(const std::string &headers) {
    return "HTTP/1.1 200 OK\r\n" + headers + "\r\n";
}

std::string declaring(uint64_t length) {
    return ok_head("Content-Length: " + std::to_string(length) + "\r\n");
}

// `times` pieces of one mebibyte each, the same pre-built bytes every time.
raw_part mebibytes(uint64_t times) {
    return {std::string(mebibyte, 'x'), times};
}

// The same as chunks of the chunked transfer coding.
raw_part mebibyte_chunks(uint64_t times) {
    return {"100000\r\n" + std::string(mebibyte, 'x') + "\r\n", times};
}

const std::string chunked = ok_head("Transfer-Encoding: chunked\r\n");
const std::string close_delimited = ok_head("Connection: close\r\n");
const std::string last_chunk = "0\r\n\r\n";

// ---------------------------------------------------------------------------
// A declared length: judged at the head

struct declared_case {
    call which;
    uint64_t length;
};

void PrintTo(const declared_case &c, std::ostream *out) {
    PrintTo(c.which, out);
    *out << " declaring " << c.length;
}

class DeclaredTooLarge : public ::testing::TestWithParam<declared_case> {};

// The server follows the head with a gibibyte of body; a client that took
// the head's word hangs up before reading any of it, so the server never
// gets to the end of its script.
TEST_P(DeclaredTooLarge, EndsAtTheHead) {
    const declared_case &c = GetParam();
    raw_tls_server server({{declaring(c.length), 1}, mebibytes(bound / mebibyte)});
    answer_ptr answer;
    EXPECT_EQ(run(c.which, answer), FERNCOVE_ERR_TRANSFER);
    server.wait_for_played(1);
    EXPECT_FALSE(server.script_completed());
    EXPECT_LT(server.bytes_written(), in_flight_at_most);
    EXPECT_EQ(server.requests(), 1);
}

std::vector<declared_case> declared_cases() {
    std::vector<declared_case> cases;
    for (const call which : {call::info, call::list, call::remove, call::upload}) {
        cases.push_back({which, uint64_t{8} << 30});
        cases.push_back({which, bound + 1});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Calls, DeclaredTooLarge, ::testing::ValuesIn(declared_cases()),
                         [](const auto &test) {
                             std::ostringstream name;
                             PrintTo(test.param.which, &name);
                             name << (test.param.length == bound + 1 ? "OneByteOver" : "EightGiB");
                             return name.str();
                         });

// A declared length smaller than what follows is where libcurl stops: the
// rest is never gathered.
TEST(AnswerBound, BytesBeyondASmallDeclaredLengthAreNotRead) {
    raw_tls_server server({{declaring(2) + "ok", 1}, mebibytes(bound / mebibyte)});
    answer_ptr answer;
    ASSERT_EQ(run(call::remove, answer), FERNCOVE_OK);
    EXPECT_STREQ(answer.get(), "ok");
    server.wait_for_played(1);
    EXPECT_FALSE(server.script_completed());
}

// ---------------------------------------------------------------------------
// No declared length: counted as it comes. Each case sends a gibibyte or
// more over TLS, so they run one at a time and not under valgrind.

// The process's peak resident memory so far, in bytes.
uint64_t peak_resident_bytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<uint64_t>(usage.ru_maxrss) * 1024;
}

// A sanitizer's allocator copies where glibc's remaps, and adds shadow
// memory: its figures say nothing about the library's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool memory_measurable = false;
#else
constexpr bool memory_measurable = true;
#endif

struct stream_case {
    std::string name;
    call which;
    std::vector<raw_part> script;
    bool offers_more_than_sendable; // the client must hang up part-way
};

void PrintTo(const stream_case &c, std::ostream *out) {
    *out << c.name;
}

class GibibyteAnswer : public ::testing::TestWithParam<stream_case> {};

TEST_P(GibibyteAnswer, PastTheBoundEndsTheCall) {
    const stream_case &c = GetParam();
    raw_tls_server server(c.script);
    const uint64_t peak_before = peak_resident_bytes();
    answer_ptr answer;
    EXPECT_EQ(run(c.which, answer), FERNCOVE_ERR_TRANSFER);
    const uint64_t peak_after = peak_resident_bytes();
    server.wait_for_played(1);
    if (c.offers_more_than_sendable) {
        EXPECT_FALSE(server.script_completed());
        EXPECT_LT(server.bytes_written(), bound + in_flight_at_most);
    }
    // The gathered gibibyte, and not much more: never the whole offer. (A
    // test program run whole may have reached a higher peak before, which
    // leaves this looser, never wrong.)
    if (memory_measurable) {
        EXPECT_LT(peak_after - peak_before, bound + bound / 4)
            << "peak resident memory grew by " << (peak_after - peak_before) / mebibyte << " MiB";
    }
    EXPECT_EQ(server.requests(), 1);
}

std::vector<stream_case> past_the_bound() {
    const uint64_t twice = 2 * bound / mebibyte;
    return {
        {"DeleteChunked",
         call::remove,
         {{chunked, 1}, mebibyte_chunks(twice), {last_chunk, 1}},
         true},
        {"UploadCloseDelimited", call::upload, {{close_delimited, 1}, mebibytes(twice)}, true},
        // The answer whole but one byte: the last chunk of one byte is too
        // many.
        {"DeleteChunkedOneByteOver",
         call::remove,
         {{chunked, 1}, mebibyte_chunks(bound / mebibyte), {"1\r\nx\r\n" + last_chunk, 1}},
         false},
    };
}

INSTANTIATE_TEST_SUITE_P(Streams, GibibyteAnswer, ::testing::ValuesIn(past_the_bound()),
                         [](const auto &test) { return test.param.name; });

// An answer of exactly the bound is whole, with its length declared or not:
// every byte handed on, one zero byte after.
struct whole_case {
    std::string name;
    std::vector<raw_part> script;
};

void PrintTo(const whole_case &c, std::ostream *out) {
    *out << c.name;
}

class GibibyteAnswerWhole : public ::testing::TestWithParam<whole_case> {};

TEST_P(GibibyteAnswerWhole, ExactlyTheBoundIsHandedOn) {
    raw_tls_server server(GetParam().script);
    answer_ptr answer;
    ASSERT_EQ(run(call::remove, answer), FERNCOVE_OK);
    EXPECT_EQ(std::memchr(answer.get(), '\0', bound), nullptr);
    EXPECT_EQ(answer.get()[bound], '\0');
    EXPECT_EQ(answer.get()[bound - 1], 'x');
}

INSTANTIATE_TEST_SUITE_P(
    Bound, GibibyteAnswerWhole,
    ::testing::Values(
        whole_case{"Declared", {{declaring(bound), 1}, mebibytes(bound / mebibyte)}},
        whole_case{"Chunked", {{chunked, 1}, mebibyte_chunks(bound / mebibyte), {last_chunk, 1}}}),
    [](const auto &test) { return test.param.name; });

} // namespace
