// The C++ interface (ferncove.hpp), each operation over a real transfer to
// the local TLS server: records as values, answers as text, and every
// failure as ferncove::error with the library's code. Built as C++17, the
// oldest standard the header promises.
#include "steering.hpp"
#include "tls_server.hpp"

#include <ferncove.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace ferncove_test;
using ferncove::operation;

namespace {

using text = std::optional<std::string>;
using texts = std::vector<text>;

// The code of the ferncove::error that `call` throws, checked to belong to
// `op`; -1 when it throws nothing.
std::int32_t code_thrown(operation op, const std::function<void()> &call) {
    // Just ferncove::error is caught. Any other exception type passes through to GoogleTest, which
    // fails the test instead of mistaking it for a code.
    try {
        call();
    } catch (const ferncove::error &e) {
        // An EXPECT, because the ASSERT macros return without a value and cannot be used in a
        // function that returns one.
        EXPECT_EQ(e.op(), op);
        return e.code();
    }
    return -1;
}

// A local file for uploads, removed afterwards.
class local_file {
  public:
    // The name is joined to the shared temporary directory as it stands, so each test needs a name
    // of its own: two objects with one name would overwrite and remove each other's file.
    local_file(std::string name, const std::string &contents)
        : path_(::testing::TempDir() + std::move(name)) {
        // The stream is a temporary, closed at the end of this statement, so the contents are on
        // file before any upload reads them. Binary mode keeps the bytes exactly as given.
        std::ofstream(path_, std::ios::binary) << contents;
    }
    ~local_file() { std::remove(path_.c_str()); }
    // A copy would hold the same path, and whichever object died first would remove the file under
    // the other.
    local_file(const local_file &) = delete;
    local_file &operator=(const local_file &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// ---------------------------------------------------------------------------
// The error type

// The error carries its code, and the message of describe()'s table for
// what the code means to the operation: one message per meaning (upload's
// transfer failure has its own, naming its local causes too), and a plain
// one-line text, never empty.
TEST(CppError, CarriesTheCodeAndAPlainMessagePerCode) {
    using ferncove::result;
    // Each row pairs a code and an operation with the meaning expected of them. The last two, 5
    // and -1, are codes the library gives no meaning to, and must still yield a usable message.
    const std::vector<std::tuple<std::int32_t, operation, result>> cases = {
        {FERNCOVE_ERR_RESOURCES, operation::info, result::resources},
        {FERNCOVE_ERR_TRANSFER, operation::list, result::transfer},
        {FERNCOVE_ERR_TRANSFER, operation::delete_files, result::transfer},
        {FERNCOVE_ERR_NOT_JSON, operation::info, result::not_json},
        {FERNCOVE_ERR_NOT_JSON, operation::list, result::not_json},
        {FERNCOVE_ERR_NO_KEY, operation::upload, result::no_key},
        {FERNCOVE_ERR_TRANSFER, operation::upload, result::transfer},
        {FERNCOVE_ERR_CONTENT, operation::list, result::content},
        {FERNCOVE_OK, operation::info, result::ok},
        {5, operation::info, result::unknown},
        {-1, operation::upload, result::unknown},
    };
    // The message of each meaning (upload's transfer apart), and the
    // meaning of each message.
    std::map<std::pair<result, bool>, std::string> message_of;
    // The two maps run in opposite directions: the first catches one meaning with two messages,
    // the second one message shared by two meanings.
    std::map<std::string, std::pair<result, bool>> meaning_of;
    for (const auto &[code, op, meaning] : cases) {
        SCOPED_TRACE(code);
        const ferncove::description told = ferncove::describe(code, op);
        EXPECT_EQ(told.meaning, meaning);
        const std::string message = told.text;
        EXPECT_FALSE(message.empty());
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        const ferncove::error e(code, op);
        // Read through the base class, as a handler for std::runtime_error would see it. The
        // right-hand side is a std::string, so the text is compared and not the pointer.
        const std::runtime_error &base = e;
        EXPECT_EQ(base.what(), message);
        EXPECT_EQ(e.code(), code);
        EXPECT_EQ(e.meaning(), meaning);
        // The flag is true only for upload's transfer failure. The list and delete_files rows
        // therefore share the key {transfer, false} and must agree, while upload's {transfer,
        // true} must have a different text.
        const std::pair key{meaning, meaning == result::transfer && op == operation::upload};
        // emplace leaves an existing entry alone and returns it. The first row of a meaning is
        // compared with itself; a later one, such as the second not_json row, is compared with the
        // message stored earlier.
        EXPECT_EQ(message_of.emplace(key, message).first->second, message)
            << "two messages for one meaning";
        EXPECT_EQ(meaning_of.emplace(message, key).first->second, key)
            << "one message for two meanings: " << message;
    }
    // Usable where a constant is needed.
    static_assert(ferncove::describe(FERNCOVE_ERR_NO_KEY, operation::upload).meaning ==
                  result::no_key);
}

// ---------------------------------------------------------------------------
// info

TEST(CppInfo, CopiesEveryFieldWithNullsAsNullopt) {
    tls_server server;
    // Two kinds of missing text are offered: last_updated is null, and domain is a number where
    // text is expected. Both must come out as nullopt without failing the call. The null among the
    // tags keeps its place between "a" and "b".
    server.reply(200, R"({"result":"success","info":{"sitename":"fern","hits":42,)"
                      R"("created_at":"Mon, 01 Jun 2026","last_updated":null,)"
                      R"("domain":7,"tags":["a",null,"b"]}})");
    const ferncove::site_info info = ferncove::info("fern");
    EXPECT_EQ(info.sitename, text("fern"));
    EXPECT_EQ(info.hits, 42);
    EXPECT_EQ(info.created_at, text("Mon, 01 Jun 2026"));
    EXPECT_EQ(info.last_updated, std::nullopt);
    EXPECT_EQ(info.domain, std::nullopt);
    EXPECT_EQ(info.tags, (texts{"a", std::nullopt, "b"}));
    const recorded_request seen = server.only_request();
    EXPECT_EQ(seen.target, "/api/info?sitename=fern");
    // info takes no key, so the request must carry no Authorization header at all.
    EXPECT_EQ(seen.header_count("Authorization"), 0u);
}

TEST(CppInfo, NoNameSendsNoQueryWhicheverWayItIsSaid) {
    tls_server server;
    server.reply(200, R"({"result":"success","info":{}})");
    // A typed null pointer, so the call goes through the conversion from const char * that a
    // C-style caller would use.
    const char *no_name = nullptr;
    EXPECT_EQ(ferncove::info().tags, texts{});
    ferncove::info(no_name);
    ferncove::info(std::nullopt);
    for (const recorded_request &seen : server.requests())
        EXPECT_EQ(seen.target, "/api/info");
    // The loop above would pass on an empty list, so the count proves that each of the three calls
    // sent its request.
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST(CppInfo, NameWithAZeroByteIsRefusedUnsent) {
    tls_server server;
    // The explicit length, 4 + 1 + 4 = 9, keeps the zero byte and what follows it. Built from the
    // literal alone, the string would end at "fern".
    const std::string name("fern\0evil", 9);
    // Handed on as a C string the name would be cut to "fern" and ask about a different site,
    // hence a refusal before sending.
    EXPECT_EQ(code_thrown(operation::info, [&] { ferncove::info(std::string_view(name)); }),
              FERNCOVE_ERR_TRANSFER);
    EXPECT_TRUE(server.requests().empty());
}

// An answer that fails info or list, and the code the exception carries.
struct failing_answer {
    operation op;
    int status;
    std::string body;
    std::int32_t code;
};

TEST(CppAll, FailuresCarryTheLibrarysCode) {
    // The rows show the order of judgement. An error status is a transfer failure even when its
    // body is valid JSON; with status 200, a body that does not parse is NOT_JSON, and one that
    // parses but reports an error or lacks the expected member is CONTENT.
    const std::vector<failing_answer> cases = {
        {operation::info, 500, R"({"result":"error"})", FERNCOVE_ERR_TRANSFER},
        {operation::info, 200, "not json", FERNCOVE_ERR_NOT_JSON},
        {operation::info, 200, R"({"result":"error","message":"no such site"})",
         FERNCOVE_ERR_CONTENT},
        {operation::info, 200, R"({"result":"success"})", FERNCOVE_ERR_CONTENT},
        {operation::list, 401, R"({"result":"error","message":"bad key"})", FERNCOVE_ERR_TRANSFER},
        {operation::list, 200, "{", FERNCOVE_ERR_NOT_JSON},
        {operation::list, 200, R"({"result":"success"})", FERNCOVE_ERR_CONTENT},
    };
    tls_server server;
    for (const failing_answer &c : cases) {
        server.reply(c.status, c.body);
        // Any operation other than info runs list here, so a row for a third operation would need
        // its own call.
        const std::function<void()> call =
            c.op == operation::info ? std::function<void()>([] { ferncove::info("fern"); })
                                    : std::function<void()>([] { ferncove::list("key"); });
        EXPECT_EQ(code_thrown(c.op, call), c.code) << c.body;
    }
}

TEST(CppInfo, UntrustedServerIsATransferFailure) {
    tls_server server(server_identity::unknown_ca);
    EXPECT_EQ(code_thrown(operation::info, [] { ferncove::info("fern"); }), FERNCOVE_ERR_TRANSFER);
    // The handshake fails on the certificate, so no request gets as far as being recorded.
    EXPECT_TRUE(server.requests().empty());
}

TEST(CppAll, NoTransferHandleIsResourcesForEveryOperation) {
    tls_server server;
    // A real, readable file, so that the missing handle is the only reason the upload can fail.
    const local_file file("no-handle.txt", "x");
    const std::vector<std::pair<operation, std::function<void()>>> calls = {
        {operation::info, [] { ferncove::info("fern"); }},
        {operation::list, [] { ferncove::list("key"); }},
        {operation::delete_files, [] { ferncove::delete_files("key", {"a"}); }},
        {operation::upload,
         [&] {
             ferncove::upload("key", {{file.path(), "a"}});
         }},
    };
    for (const auto &[op, call] : calls) {
        // Armed afresh for each operation, since a count of 1 covers a single curl_easy_init call.
        steering::fail_handle_creation(1);
        EXPECT_EQ(code_thrown(op, call), FERNCOVE_ERR_RESOURCES);
    }
    EXPECT_TRUE(server.requests().empty());
}

// ---------------------------------------------------------------------------
// list

TEST(CppList, KeepsTheServicesOrderWithPathlessEntriesAsNullopt) {
    tls_server server;
    // The second entry has no path. It must hold its position as nullopt, so that the result has
    // as many elements as the service's list.
    server.reply(200, R"({"result":"success","files":[{"path":"index.html"},{"size":3},)"
                      R"({"path":"img/a b.png","is_directory":false}]})");
    EXPECT_EQ(ferncove::list("s3cr3t", "img"), (texts{"index.html", std::nullopt, "img/a b.png"}));
    const recorded_request seen = server.only_request();
    EXPECT_EQ(seen.target, "/api/list?path=img");
    EXPECT_EQ(seen.header("Authorization"), "Bearer s3cr3t");
}

TEST(CppList, EmptyKeySendsNoAuthorizationAndNoDirListsAll) {
    tls_server server;
    // The answer has no "result" member and is still accepted: for list, the files array is what
    // counts. An empty array is an empty list, not a failure.
    server.reply(200, R"({"files":[]})");
    // An empty key is allowed here, unlike in upload, where it gives FERNCOVE_ERR_NO_KEY.
    EXPECT_EQ(ferncove::list(""), texts{});
    const recorded_request seen = server.only_request();
    EXPECT_EQ(seen.target, "/api/list");
    EXPECT_EQ(seen.header_count("Authorization"), 0u);
}

TEST(CppList, UnsendableArgumentsAreRefusedUnsent) {
    tls_server server;
    const std::string key_with_zero("k\0ey", 4);
    const std::string dir_with_zero("a\0b", 3);
    EXPECT_EQ(code_thrown(operation::list, [&] { ferncove::list(key_with_zero); }),
              FERNCOVE_ERR_TRANSFER);
    EXPECT_EQ(code_thrown(operation::list, [&] { ferncove::list("key", dir_with_zero); }),
              FERNCOVE_ERR_TRANSFER);
    // Sent as it is, the line break would end the Authorization header and start a second header
    // of the caller's making.
    EXPECT_EQ(code_thrown(operation::list, [] { ferncove::list("key\r\nX-Evil: 1"); }),
              FERNCOVE_ERR_TRANSFER);
    EXPECT_TRUE(server.requests().empty());
}

// ---------------------------------------------------------------------------
// delete_files

TEST(CppDelete, SendsEveryNameInOrderAndReturnsTheAnswer) {
    tls_server server;
    server.reply(200, R"({"result":"success","message":"file(s) have been deleted"})");
    EXPECT_EQ(ferncove::delete_files("key", {"a b.html", "img/&=%.png"}),
              R"({"result":"success","message":"file(s) have been deleted"})");
    const recorded_request seen = server.only_request();
    EXPECT_EQ(seen.path, "/api/delete");
    // These are the decoded fields. Unescaped, the & and = in the second name would split it into
    // further fields and the % would be read as an escape, so equality shows that the names were
    // encoded.
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"filenames[]", "a b.html"}, {"filenames[]", "img/&=%.png"}};
    EXPECT_EQ(seen.form, fields);
}

TEST(CppDelete, ErrorStatusAndUnsendableNamesFail) {
    tls_server server;
    const std::string name_with_zero("a\0b", 3);
    EXPECT_EQ(code_thrown(operation::delete_files,
                          [&] {
                              // One unsendable name refuses the whole call: "ok" is not deleted on
                              // its own.
                              ferncove::delete_files("key", {"ok", name_with_zero});
                          }),
              FERNCOVE_ERR_TRANSFER);
    // Checked before the next call, which does reach the server.
    EXPECT_TRUE(server.requests().empty());
    // For a deletion status 400 is an error, whereas upload returns the body of such an answer as
    // text.
    server.reply(400, R"({"result":"error","message":"missing file"})");
    EXPECT_EQ(code_thrown(operation::delete_files, [] { ferncove::delete_files("key", {"a"}); }),
              FERNCOVE_ERR_TRANSFER);
}

// The C answer text carries no length, so the answer reads up to its first
// zero byte.
TEST(CppDelete, AnswerEndsAtItsFirstZeroByte) {
    tls_server server;
    // The length is 20 bytes of JSON, the zero byte and the 5 of "after", 26 in all; the result
    // must be the first 20.
    server.reply(200, std::string("{\"result\":\"success\"}\0after", 26));
    EXPECT_EQ(ferncove::delete_files("key", {"a"}), R"({"result":"success"})");
}

// ---------------------------------------------------------------------------
// upload

TEST(CppUpload, SendsEachFileUnderItsNameAndReturnsTheAnswer) {
    tls_server server;
    server.reply(200, R"({"result":"success"})");
    const local_file first("wrapper-one.txt", "one");
    // The zero byte in the middle shows that file contents are sent by length, not as a C string.
    const local_file second("wrapper-two.bin", std::string("t\0o", 3));
    EXPECT_EQ(ferncove::upload("key", {{first.path(), "docs/1.txt"}, {second.path(), "2.bin"}}),
              R"({"result":"success"})");
    const recorded_request seen = server.only_request();
    EXPECT_EQ(seen.header("Authorization"), "Bearer key");
    // An ASSERT, because the lines below index parts and would read past its end if one were
    // missing.
    ASSERT_EQ(seen.parts.size(), 2u);
    EXPECT_EQ(seen.parts[0].name, "docs/1.txt");
    EXPECT_EQ(seen.parts[0].content, "one");
    EXPECT_EQ(seen.parts[1].name, "2.bin");
    EXPECT_EQ(seen.parts[1].content, std::string("t\0o", 3));
}

TEST(CppUpload, ARefusalIsAnAnswerNotAnError) {
    tls_server server;
    // The status is 400, yet upload must return the body and not throw. Callers have to read the
    // answer to learn whether the files were accepted.
    server.reply(400, R"({"result":"error","message":"bad type"})");
    const local_file file("wrapper-refused.exe", "x");
    EXPECT_EQ(ferncove::upload("key", {{file.path(), "a.exe"}}),
              R"({"result":"error","message":"bad type"})");
}

TEST(CppUpload, UnusableKeysAndUnreadableFilesFailUnsent) {
    tls_server server;
    const local_file file("wrapper-fails.txt", "x");
    const std::string key_with_zero("k\0y", 3);
    // Cut at its zero byte, this path would name the existing file and the upload would go ahead,
    // so only a check of the full length can refuse it.
    const std::string path_with_zero = file.path() + std::string("\0x", 2);
    // Unusable keys, whether empty, with a newline or with a zero byte, give FERNCOVE_ERR_NO_KEY.
    // Local files that cannot be opened and names that cannot be sent give FERNCOVE_ERR_TRANSFER.
    const std::vector<std::pair<std::int32_t, std::function<void()>>> cases = {
        {FERNCOVE_ERR_NO_KEY,
         [&] {
             ferncove::upload("", {{file.path(), "a"}});
         }},
        {FERNCOVE_ERR_NO_KEY,
         [&] {
             ferncove::upload("k\ny", {{file.path(), "a"}});
         }},
        {FERNCOVE_ERR_NO_KEY,
         [&] {
             ferncove::upload(key_with_zero, {{file.path(), "a"}});
         }},
        {FERNCOVE_ERR_TRANSFER,
         [&] {
             ferncove::upload("key", {{file.path() + ".gone", "a"}});
         }},
        {FERNCOVE_ERR_TRANSFER,
         [&] {
             ferncove::upload("key", {{path_with_zero, "a"}});
         }},
        {FERNCOVE_ERR_TRANSFER,
         [&] {
             ferncove::upload("key", {{file.path(), std::string("a\0b", 3)}});
         }},
        {FERNCOVE_ERR_TRANSFER,
         [&] {
             // The first pair is sound; the quote and newline in the second destination must still
             // stop both from being sent.
             ferncove::upload("key", {{file.path(), "ok"}, {file.path(), "we\"ird\n"}});
         }},
    };
    for (const auto &[code, call] : cases)
        EXPECT_EQ(code_thrown(operation::upload, call), code);
    // Checked once after the loop, so it covers every row.
    EXPECT_TRUE(server.requests().empty());
}

TEST(CppUpload, TransferFailureIsTransfer) {
    tls_server server(server_identity::wrong_host);
    const local_file file("wrapper-wrong-host.txt", "x");
    // Upload hands back a refusal from the service as text, but a connection that fails leaves no
    // answer to return, so this one must throw.
    EXPECT_EQ(code_thrown(operation::upload,
                          [&] {
                              ferncove::upload("key", {{file.path(), "a"}});
                          }),
              FERNCOVE_ERR_TRANSFER);
}

} // namespace
