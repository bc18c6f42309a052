// A failure after some requests succeeded says what had been done.
#include "command_fixture.hpp"

using namespace ferncove_cli_command_test;

namespace {

// Makes a push fail at its second upload and checks the exit status, both output streams and the
// number of requests the server saw. The expected status in each case also drives the test: the
// callback given to run_as_main reads it to decide between a refusal, a server that is gone and a
// signal. Plain runs must leave standard output empty, while JSON runs must print a report there
// naming the one file already stored. Standard error is the same in both forms.
struct part_way_case {
    const char *name;
    bool json;
    int status;
    std::string failure_line;
    std::string summary_line;
};

void PrintTo(const part_way_case &c, std::ostream *out) {
    *out << c.name;
}

class PartWay : public Commands, public ::testing::WithParamInterface<part_way_case> {};

// Two requests of one file each: the first (img/new.png: pages go last) is
// stored, then the second, index.html's, meets the failure.
TEST_P(PartWay, AFailureAfterARequestSaysWhatWasDone) {
    const part_way_case &c = GetParam();
    options.json = c.json;
    // Without retries the failed upload is not sent again, so the request count checked below
    // holds.
    options.retry.retries = 0;
    push_options p = push_of_site();
    p.limits.max_files = 1;
    p.jobs = 1;
    // The listing is request 1.
    const int status = run_as_main(
        *this, [&](session &s) { run_push(s, p); },
        [&](int number) {
            // Request 2 stores img/new.png, so the third is the first one that may be disturbed.
            if (number != 3)
                return 0;
            if (c.status == 3)
                server.reply(400, R"({"result":"error","message":"quota\u001b[2J exceeded"})");
            if (c.status == 2)
                tls_server gone; // routes to a port where nothing listens any more
            // The statuses are 128 plus the signal number: SIGINT is 2 and gives 130, SIGTERM is
            // 15 and gives 143. Zero raises nothing.
            return c.status == 130 ? SIGINT : c.status == 143 ? SIGTERM : 0;
        });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(err.str(), "ferncove: " + c.failure_line + "\nferncove: " + c.summary_line + "\n");
    // A refused upload reaches the server and is counted: listing, stored file, refused file. In
    // the other cases the third request never arrives.
    EXPECT_EQ(server.requests().size(), c.status == 3 ? 3u : 2u);
    if (!c.json) {
        EXPECT_EQ(out.str(), "");
        return;
    }
    // The refused cases hold quotes and a backslash, which JSON needs escaped, so \033 in the
    // failure line becomes \\033 in the report.
    std::string escaped;
    for (const char ch : c.failure_line)
        escaped += ch == '"' || ch == '\\' ? std::string("\\") + ch : std::string(1, ch);
    EXPECT_EQ(out.str(), "{\n  \"uploaded\": [\n    \"img/new.png\"\n  ],\n  \"unchanged\": [],\n"
                         "  \"deleted\": [],\n"
                         "  \"error\": {\n    \"status\": " +
                             std::to_string(c.status) + ",\n    \"message\": \"" + escaped +
                             "\"\n  }\n}\n");
}

const std::string upload_summary = "uploaded 1 of 2 files (3 B) before ";

INSTANTIATE_TEST_SUITE_P(
    Cases, PartWay,
    ::testing::Values(
        part_way_case{"refused", false, 3,
                      "upload refused by the service: \"quota\\033[2J exceeded\"",
                      upload_summary + "the failure; nothing deleted"},
        part_way_case{"refused_json", true, 3,
                      "upload refused by the service: \"quota\\033[2J exceeded\"",
                      upload_summary + "the failure; nothing deleted"},
        part_way_case{"unreachable", false, 2, "upload failed: cannot reach the service",
                      upload_summary + "the failure; nothing deleted"},
        part_way_case{"unreachable_json", true, 2, "upload failed: cannot reach the service",
                      upload_summary + "the failure; nothing deleted"},
        part_way_case{"sigint", false, 130, "stopped by SIGINT; no further request was started",
                      upload_summary + "stopping; nothing deleted"},
        part_way_case{"sigterm_json", true, 143,
                      "stopped by SIGTERM; no further request was started",
                      upload_summary + "stopping; nothing deleted"}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

} // namespace
