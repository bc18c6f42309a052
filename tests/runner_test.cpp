// How a transfer's outcome becomes a result code, seen through the exported
// operations: deletion and upload hand back the raw answer, site information
// parses it.
#include "answers.hpp"
#include "poison.hpp"
#include "steering.hpp"
#include "temp_dir.hpp"
#include "tls_server.hpp"

#include <ferncove.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>

using namespace ferncove_test;
using ferncove_support::temp_dir;

namespace {

// A deletion of nothing: the simplest request whose raw answer comes back.
int32_t post_nothing(answer_ptr &answer) {
    return take_answer(answer,
                       [](char **text) { return ferncove_delete(nullptr, nullptr, 0, text); });
}

// An upload of one small file: the transfer that carries a body read from
// a local file.
int32_t upload_one_file(answer_ptr &answer) {
    temp_dir folder("ferncove-runner");
    const std::string file = folder.write("a.txt", "content").string();
    const char *local[] = {file.c_str()};
    const char *dest[] = {"a.txt"};
    return take_answer(answer,
                       [&](char **text) { return ferncove_upload("key", local, dest, 1, text); });
}

// A call whose raw answer comes back, by name, for the tables below.
struct answered_call {
    const char *name;
    int32_t (*call)(answer_ptr &answer);
};

void PrintTo(const answered_call &c, std::ostream *out) {
    *out << c.name;
}

const answered_call answered_calls[] = {{"delete", post_nothing}, {"upload", upload_one_file}};

std::string call_name(const ::testing::TestParamInfo<answered_call> &info) {
    return info.param.name;
}

struct status_case {
    int status;
    std::string body;
    int32_t expected;
};

// Without it gtest prints the case's raw bytes, padding included, which
// valgrind rightly reports as reads of uninitialised memory.
void PrintTo(const status_case &c, std::ostream *out) {
    *out << c.status;
}

class StatusRule : public ::testing::TestWithParam<status_case> {};

TEST_P(StatusRule, MapsStatusToResult) {
    tls_server server;
    const status_case &c = GetParam();
    server.reply(c.status, c.body);
    answer_ptr answer;
    EXPECT_EQ(post_nothing(answer), c.expected);
    if (c.expected == FERNCOVE_OK) {
        EXPECT_STREQ(answer.get(), c.body.c_str());
    }
    EXPECT_EQ(server.requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, StatusRule,
    ::testing::Values(status_case{200, "", FERNCOVE_OK},
                      status_case{201, "{\"result\":\"success\"}", FERNCOVE_OK},
                      status_case{204, "", FERNCOVE_OK}, status_case{399, "odd", FERNCOVE_OK},
                      status_case{400, "bad", FERNCOVE_ERR_TRANSFER},
                      status_case{401, "who?", FERNCOVE_ERR_TRANSFER},
                      status_case{404, "", FERNCOVE_ERR_TRANSFER},
                      status_case{500, "boom", FERNCOVE_ERR_TRANSFER}));

TEST(Runner, GathersManySmallChunksExactly) {
    tls_server server;
    std::string body;
    for (int i = 0; i < 300000; ++i)
        body += static_cast<char>(i % 251);
    scripted_reply reply;
    reply.body = body;
    reply.chunk_size = 997;
    server.reply(reply);
    answer_ptr answer;
    ASSERT_EQ(post_nothing(answer), FERNCOVE_OK);
    // The block keeps the zero bytes inside, and exactly one zero byte ends
    // it; the test reads past them because it knows the length.
    EXPECT_EQ(std::memcmp(answer.get(), body.c_str(), body.size() + 1), 0);
}

TEST(Runner, EmptyFormBodyIsStillAPost) {
    tls_server server;
    answer_ptr answer;
    ASSERT_EQ(post_nothing(answer), FERNCOVE_OK);
    const recorded_request seen = server.only_request();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/api/delete");
    EXPECT_EQ(seen.body, "");
    EXPECT_EQ(seen.header("Content-Length"), "0");
    EXPECT_EQ(seen.header("Content-Type"), "application/x-www-form-urlencoded");
}

class UntrustedServer : public ::testing::TestWithParam<server_identity> {};

// Every call, an upload's included, gives 2 and sends nothing.
TEST_P(UntrustedServer, IsRefusedBeforeAnyRequest) {
    tls_server server(GetParam());
    poisoned<ferncove_site_info> info;
    EXPECT_EQ(ferncove_info("site", &info), FERNCOVE_ERR_TRANSFER);
    EXPECT_TRUE(info.untouched());
    for (const answered_call &c : answered_calls) {
        SCOPED_TRACE(c.name);
        answer_ptr answer;
        EXPECT_EQ(c.call(answer), FERNCOVE_ERR_TRANSFER);
    }
    EXPECT_TRUE(server.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Certificates, UntrustedServer,
                         ::testing::Values(server_identity::unknown_ca, server_identity::wrong_host,
                                           server_identity::expired, server_identity::not_yet_valid,
                                           server_identity::self_signed,
                                           server_identity::tls1_0_only));

// Every call, an upload's included, gives 1 and starts no transfer.
TEST(Runner, NoHandleGivesOneAndSendsNothing) {
    tls_server server;
    const long before = steering::transfers_started();
    steering::fail_handle_creation(1);
    poisoned<ferncove_site_info> info;
    EXPECT_EQ(ferncove_info("site", &info), FERNCOVE_ERR_RESOURCES);
    EXPECT_TRUE(info.untouched());
    for (const answered_call &c : answered_calls) {
        SCOPED_TRACE(c.name);
        steering::fail_handle_creation(1);
        answer_ptr answer;
        EXPECT_EQ(c.call(answer), FERNCOVE_ERR_RESOURCES);
    }
    EXPECT_EQ(steering::transfers_started(), before);
    EXPECT_TRUE(server.requests().empty());
}

// A server that completes TLS, reads the request and then says nothing is
// given up on when the 60-second transfer limit runs out: the whole
// transfer, an upload's answer included, must end within it.
class RunnerSlow : public ::testing::TestWithParam<answered_call> {};

TEST_P(RunnerSlow, SilentServerTimesOut) {
    tls_server server;
    scripted_reply reply;
    reply.stall = std::chrono::seconds(90);
    server.reply(reply);
    const auto start = std::chrono::steady_clock::now();
    answer_ptr answer;
    EXPECT_EQ(GetParam().call(answer), FERNCOVE_ERR_TRANSFER);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(59));
    EXPECT_EQ(server.requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Calls, RunnerSlow, ::testing::ValuesIn(answered_calls), call_name);

} // namespace
