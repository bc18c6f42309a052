// The service's verdict in upload and delete answers, and the records as
// plain text and JSON.
#include "answer.hpp"
#include "failure.hpp"

#include <gtest/gtest.h>

using namespace ferncove_cli;

namespace {

// Feeds literal answers and hand-built records to the functions that read and format them, and
// compares what comes out. Raw answers go through read_verdict(), then through require_success(),
// whose exception require_failure() turns into a value the tests can inspect. The record tests
// fill a site_info or a list of optional paths and compare the whole JSON or plain form, so a
// change in spacing, order or quoting fails them. The tests share no state and can run in any
// order.
struct verdict_case {
    // A C string ends at its first zero byte, so the last row reaches read_verdict() as the bare
    // success object, without "trailing".
    const char *answer;
    verdict_kind kind;
    // Empty unless a refusal carries its message as a string: a success drops its text, and the
    // number 7 counts as no message.
    const char *message;
};

TEST(Verdict, ReadsTheResultAndTheMessage) {
    const std::vector<verdict_case> cases = {
        {R"({"result":"success","message":"your file(s) have been uploaded"})",
         verdict_kind::success, ""},
        {R"({"result":"error","error_type":"invalid_file_type","message":"no .exe files"})",
         verdict_kind::refused, "no .exe files"},
        {R"({"result":"error"})", verdict_kind::refused, ""},
        {R"({"result":"error","message":7})", verdict_kind::refused, ""},
        {R"({"result":"maybe"})", verdict_kind::unexpected, ""},
        {R"({"message":"hi"})", verdict_kind::unexpected, ""},
        {R"(["result","success"])", verdict_kind::unexpected, ""},
        {"<html>502 Bad Gateway</html>", verdict_kind::unexpected, ""},
        {"", verdict_kind::unexpected, ""},
        {"{\"result\":\"success\"}\0trailing", verdict_kind::success, ""},
    };
    for (const verdict_case &c : cases) {
        const verdict v = read_verdict(c.answer);
        EXPECT_EQ(v.kind, c.kind) << c.answer;
        EXPECT_EQ(v.message, c.message) << c.answer;
    }
}

TEST(Verdict, AZeroByteInsideTheAnswerIsNotCutOff) {
    // The explicit length keeps what follows the zero byte: 20 bytes of object, the zero, then 4
    // of "junk" make 25.
    const std::string answer("{\"result\":\"success\"}\0junk", 25);
    EXPECT_EQ(read_verdict(answer).kind, verdict_kind::unexpected);
}

// Returns the failure by value so that callers can check both its kind and its text. An exception
// of another type passes through and fails the test.
failure require_failure(std::string_view answer) {
    try {
        require_success(answer, "upload");
    } catch (const failure &e) {
        return e;
    }
    ADD_FAILURE() << "no failure for " << answer;
    // ADD_FAILURE() does not leave the function, so a value is still needed; its kind, usage,
    // matches neither caller's expectation.
    return failure(failure_kind::usage, "");
}

TEST(RequireSuccess, RefusalShowsTheServicesMessageOnOneLine) {
    // In the raw literal \n is a JSON escape, so the decoded message holds a real line break,
    // which must come out quoted and escaped.
    const failure f = require_failure(R"({"result":"error","message":"too big\nreally"})");
    EXPECT_EQ(f.kind(), failure_kind::refused);
    EXPECT_STREQ(f.what(), "upload refused by the service: \"too big\\nreally\"");
}

TEST(RequireSuccess, UnexpectedAnswerIsShownShortened) {
    const failure f = require_failure(std::string(1000, 'x'));
    EXPECT_EQ(f.kind(), failure_kind::unexpected_answer);
    const std::string what = f.what();
    // With a start position of 0, rfind() can match only at the beginning, which makes this a
    // prefix test.
    EXPECT_EQ(what.rfind("upload: the service's answer is not what was expected: xxx", 0), 0u);
    EXPECT_LT(what.size(), 300u);
    EXPECT_NO_THROW(require_success(R"({"result":"success"})", "upload"));
}

TEST(Records, InfoAsJsonKeepsNullsAndOrder) {
    ferncove::site_info info;
    info.sitename = "fern";
    info.hits = -5;
    info.domain = std::nullopt;
    info.created_at = "2026-06-01";
    info.tags = {"a", std::nullopt, "caf\xC3\xA9"};
    EXPECT_EQ(info_json(info), "{\n"
                               "  \"sitename\": \"fern\",\n"
                               "  \"hits\": -5,\n"
                               "  \"created_at\": \"2026-06-01\",\n"
                               "  \"last_updated\": null,\n"
                               "  \"domain\": null,\n"
                               "  \"tags\": [\n"
                               "    \"a\",\n"
                               "    null,\n"
                               "    \"caf\xC3\xA9\"\n"
                               "  ]\n"
                               "}\n");
}

TEST(Records, InfoAsPlainTextShowsDashesForMissingTexts) {
    ferncove::site_info info;
    info.sitename = "fern";
    info.hits = 42;
    info.tags = {"a", std::nullopt};
    // Values start after 14 characters, the width of "last updated: ". A missing tag gets a dash
    // too, so the list keeps its length.
    EXPECT_EQ(info_plain(info), (std::vector<std::string>{"site:         fern",
                                                          "domain:       -",
                                                          "hits:         42",
                                                          "created:      -",
                                                          "last updated: -",
                                                          "tags:         a, -"}));
}

TEST(Records, InfoAsPlainTextQuotesEveryFieldHoldingAControl) {
    ferncove::site_info info;
    info.sitename = "a\x1b]0;pwned\x07";
    info.domain = "d\nx";
    // The literal is split because \x takes every hex digit after it and would swallow the 2. The
    // two bytes are the UTF-8 form of the control U+009B.
    info.created_at = "\xC2\x9B" "2J";
    info.last_updated = "\x7F";
    info.tags = {"t\rag", "plain"};
    // Bytes without a short escape become three octal digits: 0x1B is \033 and 0xC2 is \302. Tags
    // are quoted one by one, so "plain" stays bare.
    EXPECT_EQ(info_plain(info), (std::vector<std::string>{"site:         \"a\\033]0;pwned\\a\"",
                                                          "domain:       \"d\\nx\"",
                                                          "hits:         0",
                                                          "created:      \"\\302\\2332J\"",
                                                          "last updated: \"\\177\"",
                                                          "tags:         \"t\\rag\", plain"}));
}

TEST(Records, PathsPlainLeavesOutEntriesWithoutAPath) {
    const std::vector<std::optional<std::string>> paths = {"index.html", std::nullopt, "a b/c"};
    EXPECT_EQ(paths_plain(paths), (std::vector<std::string>{"index.html", "a b/c"}));
    EXPECT_EQ(paths_plain({"a\nb", "\x1b[2J"}), (std::vector<std::string>{"\"a\\nb\"", "\"\\033[2J\""}));
    // Unlike the plain form, JSON keeps the entry without a path as null, so positions still match
    // the input.
    EXPECT_EQ(paths_json(paths), "[\n  \"index.html\",\n  null,\n  \"a b/c\"\n]\n");
    EXPECT_EQ(paths_json({}), "[]\n");
}

TEST(Records, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    // 0xFF never occurs in UTF-8, and 0xC3 needs a second byte that the end of the string denies
    // it; each becomes one U+FFFD, the bytes EF BF BD.
    const json_ptr value = json_text(std::string("a\xFF"
                                                 "b\xC3",
                                                 4));
    // Must stop the test on null, since the next check reads through the pointer.
    ASSERT_TRUE(value);
    EXPECT_STREQ(json_string_value(value.get()), "a\xEF\xBF\xBD"
                                                 "b\xEF\xBF\xBD");
}

} // namespace
