// Servers that break the rules: answers cut short, malformed or oversized,
// handshakes never answered, redirects to elsewhere. Whatever the server
// does, a call ends with the result the header promises, leaves its
// out-parameters alone on failure and leaks nothing.
#include "answers.hpp"
#include "poison.hpp"
#include "raw_tls_server.hpp"
#include "temp_dir.hpp"
#include "tls_server.hpp"

#include <ferncove.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <unistd.h>

using namespace ferncove_test;

namespace {

// A deletion of nothing: one POST whose raw answer comes back.
int32_t delete_nothing(answer_ptr &answer) {
    return take_answer(answer,
                       [](char **text) { return ferncove_delete("key", nullptr, 0, text); });
}

std::string ok_head(const std::string &headers) {
    return "HTTP/1.1 200 OK\r\n" + headers + "\r\n";
}

std::string sized(const std::string &body) {
    return ok_head("Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
}

const std::string chunked = ok_head("Transfer-Encoding: chunked\r\n");

struct broken_case {
    std::string name;
    std::string script;
    raw_ending ending;
    int32_t expected;
    std::string body; // the answer expected when the call succeeds
};

void PrintTo(const broken_case &c, std::ostream *out) {
    *out << c.name;
}

std::vector<broken_case> broken_answers() {
    const std::string half(500, 'x');
    const std::string huge_line = "X-Padding: " + std::string(200 * 1024, 'p') + "\r\n";
    std::string many_headers;
    for (int i = 0; i < 8000; ++i)
        many_headers += "X-Header-" + std::to_string(i) + ": " + std::string(60, 'h') + "\r\n";
    const auto notify = raw_ending::close_notify;
    const auto abrupt = raw_ending::abrupt;
    const int32_t failed = FERNCOVE_ERR_TRANSFER;
    return {
        {"BodyCutHalfWay", ok_head("Content-Length: 1000\r\n") + half, notify, failed, {}},
        {"BodyCutHalfWayNoTlsClosure",
         ok_head("Content-Length: 1000\r\n") + half,
         abrupt,
         failed,
         {}},
        {"ContentLengthLongerThanBody",
         ok_head("Content-Length: 10\r\n") + "abc",
         notify,
         failed,
         {}},
        {"NothingAnswered", "", notify, failed, {}},
        {"HeadCutShort", "HTTP/1.1 200 OK\r\nContent-Le", notify, failed, {}},
        {"HeadCutShortNoTlsClosure", "HTTP/1.1 200 OK\r\nContent-Le", abrupt, failed, {}},
        {"HeadCutAfterStatusLine", "HTTP/1.1 200 OK\r\n", notify, failed, {}},
        {"HeadCutAfterInterimAnswer",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n",
         notify,
         failed,
         {}},
        {"StatusLineNotHttp", "garbage\r\n\r\nbody", notify, failed, {}},
        {"StatusCodeNotANumber",
         "HTTP/1.1 2x0 OK\r\nContent-Length: 2\r\n\r\nok",
         notify,
         failed,
         {}},
        {"StatusLineEmpty", "\r\nContent-Length: 2\r\n\r\nok", notify, failed, {}},
        {"ChunkSizeNotHex", chunked + "zz\r\nabc\r\n0\r\n\r\n", notify, failed, {}},
        {"ChunkSizeOverflows",
         chunked + "FFFFFFFFFFFFFFFFFFFF\r\nabc\r\n0\r\n\r\n",
         notify,
         failed,
         {}},
        {"ChunkCutShort", chunked + "10\r\nabc", notify, failed, {}},
        {"LastChunkMissing", chunked + "3\r\nabc\r\n", notify, failed, {}},
        // libcurl 7.88 refuses a header line over 100 KiB as "out of
        // memory", with no other trace to tell it from memory running out,
        // so the call reports result 1; what matters is that it ends cleanly.
        {"HeaderLineOfEnormousLength",
         ok_head(huge_line + "Content-Length: 2\r\n") + "ok",
         notify,
         FERNCOVE_ERR_RESOURCES,
         {}},
        {"HeadersWithoutEnd",
         ok_head(many_headers + "Content-Length: 2\r\n") + "ok",
         notify,
         failed,
         {}},
        // Answers that are odd but whole are taken as they are.
        {"BodyEndsWithTlsClosure", ok_head("Connection: close\r\n") + "whole", notify, FERNCOVE_OK,
         "whole"},
        {"InterimAnswerFirst", "HTTP/1.1 100 Continue\r\n\r\n" + sized("ok"), notify, FERNCOVE_OK,
         "ok"},
        {"BytesBeyondContentLengthIgnored", sized("ok") + "EXTRA", notify, FERNCOVE_OK, "ok"},
        {"ChunkedWithExtensionsAndTrailer",
         chunked + "2;ext=1\r\nok\r\n1\r\n!\r\n0\r\nX-Trailer: t\r\n\r\n", notify, FERNCOVE_OK,
         "ok!"},
    };
}

class BrokenAnswer : public ::testing::TestWithParam<broken_case> {};

TEST_P(BrokenAnswer, EndsWithThePromisedResult) {
    const broken_case &c = GetParam();
    raw_tls_server server(c.script, c.ending);
    answer_ptr answer;
    EXPECT_EQ(delete_nothing(answer), c.expected);
    if (c.expected == FERNCOVE_OK) {
        EXPECT_STREQ(answer.get(), c.body.c_str());
    }
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(server.requests(), 1);
}

INSTANTIATE_TEST_SUITE_P(Raw, BrokenAnswer, ::testing::ValuesIn(broken_answers()),
                         [](const auto &test) { return test.param.name; });

// A JSON answer cut short is a failed transfer, not an answer that is not
// JSON: the partial text must never reach the parser.
TEST(Hostile, CutJsonAnswerIsATransferFailure) {
    const std::string json = R"({"result":"success","info":{"sitename":"site","hits":1}})";
    raw_tls_server server(ok_head("Content-Length: " + std::to_string(json.size() + 20) + "\r\n") +
                          json);
    poisoned<ferncove_site_info> info;
    EXPECT_EQ(ferncove_info("site", &info), FERNCOVE_ERR_TRANSFER);
    EXPECT_TRUE(info.untouched());
    poisoned<ferncove_filelist> list;
    EXPECT_EQ(ferncove_list("key", nullptr, &list), FERNCOVE_ERR_TRANSFER);
    EXPECT_TRUE(list.untouched());
}

// Upload hands on any status, but not an answer the server broke off.
TEST(Hostile, UploadAnswerCutShortFails) {
    const ferncove_support::temp_dir dir("ferncove-hostile");
    const std::filesystem::path file = dir.write("index.html", "<p>hello</p>");
    raw_tls_server server(ok_head("Content-Length: 100\r\n") + R"({"result":"succ)");
    const std::string local = file.string();
    const char *locals[] = {local.c_str()};
    const char *dests[] = {"index.html"};
    char *text = untouched_answer();
    EXPECT_EQ(ferncove_upload("key", locals, dests, 1, &text), FERNCOVE_ERR_TRANSFER);
    EXPECT_EQ(text, untouched_answer());
    EXPECT_EQ(server.requests(), 1);
}

TEST(Hostile, ConnectionDroppedBeforeHandshakeFails) {
    raw_tls_server server(raw_behaviour::drop_before_handshake);
    answer_ptr answer;
    EXPECT_EQ(delete_nothing(answer), FERNCOVE_ERR_TRANSFER);
    EXPECT_EQ(server.connections(), 1);
}

// A server that takes the connection and never answers the TLS hello is
// given up on by the 10-second connection limit, well before the 60-second
// limit on the whole transfer.
TEST(HostileSlow, UnansweredHandshakeEndsAtTheConnectionLimit) {
    raw_tls_server server(raw_behaviour::never_handshake);
    const auto start = std::chrono::steady_clock::now();
    poisoned<ferncove_site_info> info;
    EXPECT_EQ(ferncove_info("site", &info), FERNCOVE_ERR_TRANSFER);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(info.untouched());
    EXPECT_GE(took, std::chrono::seconds(9));
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(server.requests(), 0);
}

// The block handed out holds every byte of a 100 MiB answer in order, zero
// bytes included, followed by exactly one zero byte. Only a reader that
// knows the length, as this test does, sees past the first zero byte.
TEST(Hostile, HundredMebibyteAnswerGatheredExactly) {
    constexpr size_t size = 100u << 20;
    std::string body(size, '\0');
    uint32_t state = 12345;
    for (char &byte : body) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 24);
    }
    raw_tls_server server(sized(body));
    answer_ptr answer;
    ASSERT_EQ(delete_nothing(answer), FERNCOVE_OK);
    EXPECT_EQ(std::memcmp(answer.get(), body.data(), size), 0);
    EXPECT_EQ(answer.get()[size], '\0');
}

// A redirect, to another host or to the service itself, is the answer: the
// library neither follows it nor sends a second request anywhere.
struct redirect_case {
    int status;
    std::string location;
    std::string body;
    std::string content_type;
};

void PrintTo(const redirect_case &c, std::ostream *out) {
    *out << c.status << " to " << c.location;
}

class Redirect : public ::testing::TestWithParam<redirect_case> {};

TEST_P(Redirect, IsAnsweredNotFollowed) {
    const redirect_case &c = GetParam();
    tls_server server;
    scripted_reply reply;
    reply.status = c.status;
    reply.body = c.body;
    reply.content_type = c.content_type;
    reply.headers.emplace("Location", c.location);
    server.reply(reply);
    answer_ptr answer;
    ASSERT_EQ(delete_nothing(answer), FERNCOVE_OK);
    EXPECT_STREQ(answer.get(), c.body.c_str());
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.only_request().path, "/api/delete");
}

redirect_case elsewhere(int status) {
    return {status, "https://other.example/", "moved to other.example", "text/plain"};
}

INSTANTIATE_TEST_SUITE_P(Statuses, Redirect,
                         ::testing::Values(elsewhere(301), elsewhere(302), elsewhere(303),
                                           elsewhere(307), elsewhere(308),
                                           redirect_case{302, "https://ferncove.net/api/elsewhere",
                                                         "moved", "application/json"}));

} // namespace
