// Site information, uploads and deletions through the library's internal
// layer (for the tools): the same requests, answers and result codes as
// ferncove_info, ferncove_upload and ferncove_delete, which are built on
// them, the uploads and deletions with and without the reset on close. What
// the reset does to a request abandoned half-way is shown by the tool's
// abandoned request test, where a process can be killed.
#include "answers.hpp"
#include "internal/requests.hpp"
#include "raw_tls_server.hpp"
#include "temp_dir.hpp"
#include "tls_server.hpp"

#include <ferncove.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace ferncove_test;
using ferncove::internal::request_options;

namespace {

const std::string untouched = "untouched";

class InternalRequests : public ::testing::TestWithParam<bool> {
  protected:
    request_options options() const { return request_options{.reset_on_close = GetParam()}; }

    std::int32_t upload(const char *key, const std::vector<std::string> &paths,
                        const std::vector<std::string> &names, std::string &answer) const {
        const std::vector<const char *> p = c_strings(paths);
        const std::vector<const char *> n = c_strings(names);
        return ferncove::internal::upload(key, p.data(), n.data(), p.size(), options(), answer);
    }
    std::int32_t remove(const char *key, const std::vector<std::string> &names,
                        std::string &answer) const {
        const std::vector<const char *> n = c_strings(names);
        return ferncove::internal::delete_files(key, n.data(), n.size(), options(), answer);
    }

    ferncove_support::temp_dir folder{"ferncove-internal-requests"};
};

INSTANTIATE_TEST_SUITE_P(Endings, InternalRequests, ::testing::Bool(), [](const auto &test) {
    return std::string(test.param ? "reset_on_close" : "in_order");
});

// The request ferncove_upload makes: the key as a bearer line, one part
// per file named by its destination, the file's bytes; and the answer
// whole, zero bytes included, whatever the status.
TEST_P(InternalRequests, UploadSendsAsFerncoveUploadDoes) {
    tls_server server;
    const std::string answer_bytes = std::string(R"({"result":"error"})") + '\0' + "tail";
    server.reply(500, answer_bytes);
    const std::string a = folder.write("a.txt", "alpha").string();
    const std::string b = folder.write("b.bin", std::string(100000, 'b')).string();
    std::string answer = untouched;
    ASSERT_EQ(upload("s3cr3t", {a, b}, {"x/a.txt", "b.bin"}, answer), FERNCOVE_OK);
    EXPECT_EQ(answer, answer_bytes);

    const recorded_request seen = server.only_request();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.path, "/api/upload");
    EXPECT_EQ(seen.header("Authorization"), "Bearer s3cr3t");
    ASSERT_EQ(seen.parts.size(), 2u);
    EXPECT_EQ(seen.parts[0].name, "x/a.txt");
    EXPECT_EQ(seen.parts[0].content, "alpha");
    EXPECT_EQ(seen.parts[1].name, "b.bin");
    EXPECT_EQ(seen.parts[1].content, std::string(100000, 'b'));
}

// A body of more than 1 MiB goes after an "Expect: 100-continue" and the
// service's go-ahead, as ferncove_upload sends it, unless the options say
// it goes at once.
TEST_P(InternalRequests, ALargeBodyGoesAtOnceWhenAsked) {
    tls_server server;
    server.reply(200, R"({"result":"success"})");
    const std::string large = folder.write("large.bin", std::string(2 << 20, 'x')).string();
    for (const bool at_once : {false, true}) {
        request_options o = options();
        o.body_without_waiting = at_once;
        const char *paths[] = {large.c_str()};
        const char *names[] = {"large.bin"};
        std::string answer;
        ASSERT_EQ(ferncove::internal::upload("k", paths, names, 1, o, answer), FERNCOVE_OK);
        const recorded_request seen = server.requests().back();
        EXPECT_EQ(seen.header_count("Expect"), at_once ? 0u : 1u) << at_once;
        if (!at_once) {
            EXPECT_EQ(seen.header("Expect"), "100-continue");
        }
        ASSERT_EQ(seen.parts.size(), 1u);
        EXPECT_EQ(seen.parts[0].content.size(), std::size_t{2} << 20);
    }
}

// The key exchange takes X25519 when asked to prefer it and the service
// offers it (the test server offers OpenSSL's defaults).
TEST_P(InternalRequests, TheKeyExchangePrefersX25519WhenAsked) {
    tls_server server;
    server.reply(200, R"({"result":"success"})");
    request_options o = options();
    o.prefer_x25519 = true;
    const std::string file = folder.write("f.txt", "f").string();
    const char *paths[] = {file.c_str()};
    const char *names[] = {"f.txt"};
    std::string answer;
    ASSERT_EQ(ferncove::internal::upload("k", paths, names, 1, o, answer), FERNCOVE_OK);
    const char *name_list[] = {"a"};
    ASSERT_EQ(ferncove::internal::delete_files("k", name_list, 1, o, answer), FERNCOVE_OK);
    for (const recorded_request &seen : server.requests())
        EXPECT_EQ(seen.tls_group, "x25519") << seen.path;
}

TEST_P(InternalRequests, DeleteSendsAsFerncoveDeleteDoes) {
    tls_server server;
    server.reply(200, R"({"result":"success"})");
    std::string answer = untouched;
    ASSERT_EQ(remove("s3cr3t", {"a b.html", "x/&="}, answer), FERNCOVE_OK);
    EXPECT_EQ(answer, R"({"result":"success"})");
    const recorded_request seen = server.only_request();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.path, "/api/delete");
    EXPECT_EQ(seen.header("Authorization"), "Bearer s3cr3t");
    EXPECT_EQ(seen.body, "filenames[]=a%20b.html&filenames[]=x%2F%26%3D&");
}

// Each refusal before sending, with ferncove_upload's and ferncove_delete's
// codes: nothing reaches the server and the answer is left as it was.
TEST_P(InternalRequests, RefusedUnsentWithTheCFunctionsCodes) {
    tls_server server;
    server.reply(200, R"({"result":"success"})");
    const std::string file = folder.write("f.txt", "f").string();
    struct refusal {
        const char *name;
        std::int32_t code;
        std::function<std::int32_t(std::string &)> call;
    };
    const std::vector<refusal> refusals = {
        {"upload without key", FERNCOVE_ERR_NO_KEY,
         [&](std::string &out) { return upload(nullptr, {file}, {"f.txt"}, out); }},
        {"upload with empty key", FERNCOVE_ERR_NO_KEY,
         [&](std::string &out) { return upload("", {file}, {"f.txt"}, out); }},
        {"upload with unsafe key", FERNCOVE_ERR_NO_KEY,
         [&](std::string &out) { return upload("k\r\nX: y", {file}, {"f.txt"}, out); }},
        {"upload of a missing file", FERNCOVE_ERR_TRANSFER,
         [&](std::string &out) { return upload("k", {file + ".gone"}, {"f.txt"}, out); }},
        {"upload of a folder", FERNCOVE_ERR_TRANSFER,
         [&](std::string &out) { return upload("k", {folder.path().string()}, {"d"}, out); }},
        {"upload to an unsendable name", FERNCOVE_ERR_TRANSFER,
         [&](std::string &out) { return upload("k", {file}, {"a\"b"}, out); }},
        {"delete with unsafe key", FERNCOVE_ERR_TRANSFER,
         [&](std::string &out) { return remove("k\nX: y", {"a"}, out); }},
    };
    for (const refusal &r : refusals) {
        std::string answer = untouched;
        EXPECT_EQ(r.call(answer), r.code) << r.name;
        EXPECT_EQ(answer, untouched) << r.name;
    }
    EXPECT_TRUE(server.requests().empty());
}

// A deletion refused by status is a failed transfer, its answer not handed
// on; an upload's answer is handed on whatever the status (above).
TEST_P(InternalRequests, DeleteRefusedByStatusFails) {
    tls_server server;
    server.reply(403, R"({"result":"error"})");
    std::string answer = untouched;
    EXPECT_EQ(remove("k", {"a"}, answer), FERNCOVE_ERR_TRANSFER);
    EXPECT_EQ(answer, untouched);
}

// Servers that break the rules, and ones that cannot be trusted, end in a
// failed transfer for both operations, the answer untouched.
TEST_P(InternalRequests, HostileOrUntrustedServersFailTheTransfer) {
    const std::string file = folder.write("f.txt", "f").string();
    const auto both_fail = [&](const std::string &what) {
        std::string answer = untouched;
        EXPECT_EQ(upload("k", {file}, {"f.txt"}, answer), FERNCOVE_ERR_TRANSFER) << what;
        EXPECT_EQ(remove("k", {"a"}, answer), FERNCOVE_ERR_TRANSFER) << what;
        EXPECT_EQ(answer, untouched) << what;
    };
    const std::string json = R"({"result":"success"})";
    for (const std::string &script : std::vector<std::string>{
             "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(json.size() + 20) + "\r\n\r\n" +
                 json,
             "HTTP/1.1 200 OK\r\nContent-Le",
             "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n{\"result\"",
             "garbage\r\n\r\n" + json,
         }) {
        raw_tls_server server(script);
        both_fail(script);
    }
    for (const server_identity identity :
         {server_identity::unknown_ca, server_identity::wrong_host, server_identity::expired}) {
        tls_server server(identity);
        server.reply(200, json);
        both_fail("untrusted certificate");
        EXPECT_TRUE(server.requests().empty());
    }
}

} // namespace

namespace {

struct info_case {
    const char *name;
    int status;          // the test server's answer; 0: its certificate does not verify
    std::int32_t result; // of site_info
    long status_seen;
};

class InternalSiteInfo : public ::testing::TestWithParam<info_case> {};

// The status comes with the result, so that a site the service does not
// have (an error status) is told from a service that cannot be reached (no
// status), which ferncove_info reports alike.
TEST_P(InternalSiteInfo, GivesTheAnswersStatusBesideTheResult) {
    const info_case &c = GetParam();
    tls_server server(c.status == 0 ? server_identity::wrong_host : server_identity::trusted);
    server.reply(c.status == 0 ? 200 : c.status,
                 c.status == 200 ? R"({"result":"success","info":{"sitename":"alpha","hits":7}})"
                                 : R"({"result":"error","error_type":"site_not_found"})");
    ferncove_site_info info{};
    long status = -1;
    EXPECT_EQ(ferncove::internal::site_info("alpha", info, status), c.result);
    EXPECT_EQ(status, c.status_seen);
    if (c.result == FERNCOVE_OK) {
        EXPECT_STREQ(info.sitename, "alpha");
        EXPECT_EQ(info.hits, 7);
        EXPECT_EQ(server.only_request().target, "/api/info?sitename=alpha");
    } else {
        EXPECT_EQ(info.sitename, nullptr); // untouched
    }
    ferncove_free_info(&info);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, InternalSiteInfo,
    ::testing::Values(info_case{"found", 200, FERNCOVE_OK, 200},
                      info_case{"unknown_site", 404, FERNCOVE_ERR_TRANSFER, 404},
                      info_case{"service_failing", 503, FERNCOVE_ERR_TRANSFER, 503},
                      info_case{"unreachable", 0, FERNCOVE_ERR_TRANSFER, 0}),
    [](const auto &test) { return std::string(test.param.name); });

} // namespace
