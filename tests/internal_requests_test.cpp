// Site information, uploads and deletions through the library's internal
// layer (for the tools): the same requests, answers and result codes as
// ferncove_info, ferncove_upload and ferncove_delete, which are built on
// them, the uploads and deletions with and without the reset on close; and
// the connections a pool keeps between requests. What the reset does to a
// request abandoned half-way is shown by the tool's abandoned request test,
// where a process can be killed.
#include "answers.hpp"
#include "internal/requests.hpp"
#include "raw_tls_server.hpp"
#include "steering.hpp"
#include "temp_dir.hpp"
#include "tls_server.hpp"

#include <ferncove.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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

namespace {

using ferncove::internal::connection_pool;

const std::string success = R"({"result":"success"})";

// The answer a kept-alive service gives a deletion or an upload.
std::string kept_alive_answer() {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(success.size()) + "\r\n\r\n" + success;
}

std::set<int> client_ports(const std::vector<recorded_request> &requests) {
    std::set<int> ports;
    for (const recorded_request &seen : requests)
        ports.insert(seen.client_port);
    return ports;
}

// Each test makes its pool after its servers, so that the pool closes its
// connections before they stop.
class ConnectionPool : public ::testing::Test {
  protected:
    static request_options pooled(connection_pool &pool, bool reset_on_close = true) {
        return {.reset_on_close = reset_on_close, .prefer_x25519 = true, .connections = &pool};
    }
    std::int32_t remove(const request_options &o, std::string &answer) const {
        const char *names[] = {"a.html"};
        return ferncove::internal::delete_files("k", names, 1, o, answer);
    }
    std::int32_t upload(const request_options &o, std::string &answer) const {
        const std::string path = (folder.path() / "f.txt").string();
        const char *paths[] = {path.c_str()};
        const char *names[] = {"f.txt"};
        return ferncove::internal::upload("k", paths, names, 1, o, answer);
    }

    ferncove_support::temp_dir folder{"ferncove-connection-pool"};
};

// Site information, a listing, an upload and a deletion, one after another
// with one pool, go over one connection; without a pool, as the exported
// functions make them, each makes its own.
TEST_F(ConnectionPool, EveryKindOfRequestKeepsTheOneConnection) {
    tls_server server;
    server.keep_idle_connections();
    server.reply(200, R"({"result":"success","info":{"sitename":"alpha"},"files":[]})");
    folder.write("f.txt", "f");
    connection_pool pool;
    for (const bool with_pool : {true, false}) {
        request_options o = pooled(pool);
        if (!with_pool)
            o.connections = nullptr;
        const size_t before = server.requests().size();
        ferncove_site_info info{};
        long status = 0;
        ASSERT_EQ(ferncove::internal::site_info("alpha", o, info, status), FERNCOVE_OK);
        ferncove_free_info(&info);
        std::vector<ferncove::internal::listed_entry> entries;
        ASSERT_EQ(ferncove::internal::list_entries("k", nullptr, o, entries), FERNCOVE_OK);
        std::string answer;
        ASSERT_EQ(upload(o, answer), FERNCOVE_OK);
        ASSERT_EQ(remove(o, answer), FERNCOVE_OK);
        const std::vector<recorded_request> all = server.requests();
        const std::vector<recorded_request> made(all.begin() + static_cast<long>(before),
                                                 all.end());
        ASSERT_EQ(made.size(), 4u);
        EXPECT_EQ(client_ports(made).size(), with_pool ? 1u : 4u) << with_pool;
    }
    ferncove_filelist list{};
    ASSERT_EQ(ferncove_list("k", nullptr, &list), FERNCOVE_OK);
    ferncove_free_filelist(&list);
    EXPECT_NE(server.requests().back().client_port, server.requests().front().client_port);
}

// A connection the pool must make (another of its handles, here for other
// connection settings, after a service that closes each connection)
// resumes the TLS session an earlier one agreed on, whichever of the
// pool's handles made it; a request of its own has no session to resume.
TEST_F(ConnectionPool, ANewConnectionResumesTheSessionOfAnother) {
    tls_server server;
    server.one_request_per_connection();
    server.reply(200, success);
    connection_pool pool;
    std::string answer;
    ASSERT_EQ(remove(pooled(pool), answer), FERNCOVE_OK);
    // Other connection settings: another handle of the pool, so a new
    // connection, made after the first request's whole answer (its session
    // ticket with it) was read.
    ASSERT_EQ(remove(pooled(pool, false), answer), FERNCOVE_OK);
    request_options alone = pooled(pool);
    alone.connections = nullptr;
    ASSERT_EQ(remove(alone, answer), FERNCOVE_OK);

    const std::vector<recorded_request> seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_FALSE(seen[0].tls_resumed);
    EXPECT_TRUE(seen[1].tls_resumed);
    EXPECT_NE(seen[0].client_port, seen[1].client_port);
    EXPECT_FALSE(seen[2].tls_resumed);
}

// A kept connection that the service closed, while it was idle or just as
// the next request went out on it, costs that request nothing: it is made
// again on a new connection, with its whole body.
TEST_F(ConnectionPool, AConnectionTheServiceClosedIsReplaced) {
    struct closing {
        const char *name;
        std::function<std::unique_ptr<raw_tls_server>()> start;
        bool wait_for_close; // the service's close has been sent before the next request
    };
    const std::vector<closing> closings = {
        {"closed with close_notify while idle",
         [] {
             return std::make_unique<raw_tls_server>(kept_alive_answer(), raw_ending::close_notify);
         },
         true},
        {"closed without close_notify while idle",
         [] { return std::make_unique<raw_tls_server>(kept_alive_answer(), raw_ending::abrupt); },
         true},
        {"closed as the next request arrived",
         [] {
             return std::make_unique<raw_tls_server>(raw_behaviour::play_then_drop_next,
                                                     kept_alive_answer());
         },
         false},
    };
    folder.write("f.txt", std::string(5000, 'f'));
    for (const closing &c : closings) {
        const std::unique_ptr<raw_tls_server> server = c.start();
        connection_pool pool;
        const request_options o = pooled(pool);
        std::string answer;
        ASSERT_EQ(upload(o, answer), FERNCOVE_OK) << c.name;
        if (c.wait_for_close)
            server->wait_for_ended(1);
        answer.clear();
        EXPECT_EQ(upload(o, answer), FERNCOVE_OK) << c.name;
        EXPECT_EQ(answer, success) << c.name;
        EXPECT_EQ(server->connections(), 2) << c.name;
        EXPECT_EQ(server->requests(), c.wait_for_close ? 2 : 3) << c.name;
    }
}

// A kept connection is lent only to a request it was made for: one for the
// same route (another server is another connection, and going back finds
// the first one again), and with the same connection settings.
TEST_F(ConnectionPool, AConnectionGoesOnlyWhereItWasMadeFor) {
    tls_server first(server_identity::trusted, false);
    tls_server second(server_identity::trusted, false);
    for (tls_server *server : {&first, &second}) {
        server->keep_idle_connections();
        server->reply(200, success);
    }
    connection_pool pool;
    struct step {
        tls_server *server;
        bool reset_on_close;
    };
    std::string answer;
    for (const step &s : std::vector<step>{
             {&first, true}, {&second, true}, {&first, true}, {&first, false}, {&first, true}}) {
        steering::route_to(s.server->port());
        ASSERT_EQ(remove(pooled(pool, s.reset_on_close), answer), FERNCOVE_OK);
    }
    const std::vector<recorded_request> at_first = first.requests();
    ASSERT_EQ(at_first.size(), 4u);
    ASSERT_EQ(second.requests().size(), 1u);
    EXPECT_EQ(at_first[1].client_port, at_first[0].client_port);
    EXPECT_EQ(at_first[3].client_port, at_first[0].client_port);
    EXPECT_NE(at_first[2].client_port, at_first[0].client_port);
}

// A handle the pool cannot make fails that request alone, as a handle the
// exported functions cannot make fails theirs.
TEST_F(ConnectionPool, AHandleNotMadeFailsThatRequestAlone) {
    tls_server server;
    server.reply(200, success);
    connection_pool pool;
    std::string answer = untouched;
    steering::fail_handle_creation(1);
    EXPECT_EQ(remove(pooled(pool), answer), FERNCOVE_ERR_RESOURCES);
    EXPECT_EQ(answer, untouched);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(remove(pooled(pool), answer), FERNCOVE_OK);
    EXPECT_EQ(answer, success);
}

} // namespace
