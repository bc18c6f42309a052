// How a failed info, list, delete, upload or push is told apart: a refusal
// of the key, of the request, or an outage.
#include "command_fixture.hpp"

using namespace ferncove_cli_command_test;

namespace {

// How the service answers every request of a case.
enum class answering {
    key_refused, // 401 invalid_auth, as for a wrong key
    refused,     // another error status with the service's error answer
    not_json,    // an error status from something in front of the service
    unreachable, // a certificate that does not verify: no request arrives
};

struct why_case {
    const char *name;
    const char *command;
    answering answer;
    bool key = true; // FERNCOVE_API_KEY set
    failure_kind kind;
    const char *message;
    std::vector<std::string> requests; // paths that reached the service
    std::size_t pauses;                // retries made
};

void PrintTo(const why_case &c, std::ostream *out) {
    *out << c.name;
}

class WhyItFailed : public Commands, public ::testing::WithParamInterface<why_case> {};

// info, list and delete fail in transfer alike for an outage and for an
// error status; one upload of no files tells them apart. A refusal makes
// that one request more and is never retried; an outage is retried.
TEST_P(WhyItFailed, ARefusalIsToldApartFromAnOutage) {
    const why_case &c = GetParam();
    if (!c.key)
        unsetenv("FERNCOVE_API_KEY");
    options.retry.retries = 2;
    switch (c.answer) {
    case answering::key_refused:
        server.reply(401, R"({"result":"error","error_type":"invalid_auth",)"
                          R"("message":"invalid API key or none given"})");
        break;
    case answering::refused:
        server.reply(404, R"({"result":"error","error_type":"not_found","message":"no"})");
        break;
    case answering::not_json:
        server.reply(503, "busy");
        break;
    case answering::unreachable:
        break;
    }
    std::optional<tls_server> untrusted;
    if (c.answer == answering::unreachable)
        untrusted.emplace(server_identity::wrong_host); // and steered to
    const std::map<std::string, std::function<void(session &)>> commands = {
        {"list", [](session &s) { run_list(s, std::nullopt); }},
        {"delete", [](session &s) { run_delete(s, {"index.html"}); }},
        {"push", [this](session &s) { run_push(s, push_of_site()); }},
        {"upload",
         [this](session &s) {
             upload_options u;
             u.arguments = {(site.path() / "index.html").string()};
             run_upload(s, u);
         }},
        {"info", [](session &s) { run_info(s, "alpha"); }},
    };
    EXPECT_EQ(kind_of_run(commands.at(c.command)), c.kind);
    EXPECT_EQ(last_message, c.message);
    EXPECT_EQ(paths_requested(), c.requests);
    EXPECT_EQ(pauses.size(), c.pauses);
    if (c.pauses != 0) {
        EXPECT_NE(err.str().find(std::string(c.message) + "; retry 2 of 2 in 2 s\n"),
                  std::string::npos)
            << err.str();
    }
}

const char *const key_refused = "the service refused the API key";
const char *const list_refused = "list failed: the service refused the request";

INSTANTIATE_TEST_SUITE_P(
    Cases, WhyItFailed,
    ::testing::Values(why_case{"list_wrong_key", "list", answering::key_refused, true,
                               failure_kind::missing_key, key_refused, listed_then_probed, 0},
                      why_case{"delete_wrong_key", "delete", answering::key_refused, true,
                               failure_kind::missing_key, key_refused, listed_then_probed, 0},
                      why_case{"push_wrong_key", "push", answering::key_refused, true,
                               failure_kind::missing_key, key_refused, listed_then_probed, 0},
                      why_case{"upload_wrong_key",
                               "upload",
                               answering::key_refused,
                               true,
                               failure_kind::missing_key,
                               key_refused,
                               {"/api/upload"},
                               0},
                      why_case{"info_wrong_key",
                               "info",
                               answering::key_refused,
                               true,
                               failure_kind::missing_key,
                               "no site named alpha, and the service refused the API key",
                               {"/api/info", "/api/upload"},
                               0},
                      why_case{"list_refused", "list", answering::refused, true,
                               failure_kind::refused, list_refused, listed_then_probed, 0},
                      why_case{"list_refused_not_json", "list", answering::not_json, true,
                               failure_kind::refused, list_refused, listed_then_probed, 0},
                      why_case{"delete_refused", "delete", answering::refused, true,
                               failure_kind::refused, list_refused, listed_then_probed, 0},
                      why_case{"push_refused", "push", answering::refused, true,
                               failure_kind::refused, list_refused, listed_then_probed, 0},
                      why_case{"info_unknown_site",
                               "info",
                               answering::refused,
                               true,
                               failure_kind::refused,
                               "no site named alpha",
                               {"/api/info", "/api/upload"},
                               0},
                      why_case{"info_without_a_key",
                               "info",
                               answering::refused,
                               false,
                               failure_kind::refused,
                               "no site named alpha",
                               {"/api/info"},
                               0},
                      why_case{"list_unreachable",
                               "list",
                               answering::unreachable,
                               true,
                               failure_kind::request_failed,
                               "list failed: cannot reach the service",
                               {},
                               2},
                      why_case{"delete_unreachable",
                               "delete",
                               answering::unreachable,
                               true,
                               failure_kind::request_failed,
                               "list failed: cannot reach the service",
                               {},
                               2},
                      why_case{"info_unreachable",
                               "info",
                               answering::unreachable,
                               true,
                               failure_kind::request_failed,
                               "info failed: cannot reach the service",
                               {},
                               2},
                      why_case{"upload_unreachable",
                               "upload",
                               answering::unreachable,
                               true,
                               failure_kind::request_failed,
                               "upload failed: cannot reach the service",
                               {},
                               2}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// info sends no key, and needs none to tell an unknown site: the status of
// its own answer does. A status of 500 or more is an outage, retried.
INSTANTIATE_TEST_SUITE_P(WithoutAKey, WhyItFailed,
                         ::testing::Values(why_case{"info_any_refusal",
                                                    "info",
                                                    answering::key_refused,
                                                    false,
                                                    failure_kind::refused,
                                                    "no site named alpha",
                                                    {"/api/info"},
                                                    0},
                                           why_case{"info_service_failing",
                                                    "info",
                                                    answering::not_json,
                                                    false,
                                                    failure_kind::request_failed,
                                                    "info failed: cannot reach the service",
                                                    {"/api/info", "/api/info", "/api/info"},
                                                    2},
                                           why_case{"info_unreachable",
                                                    "info",
                                                    answering::unreachable,
                                                    false,
                                                    failure_kind::request_failed,
                                                    "info failed: cannot reach the service",
                                                    {},
                                                    2}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// The diagnostic upload is attempted after each failed attempt of an
// outage, so each retry is told apart too: an outage that ends in a
// refusal stops the retries there.

} // namespace
