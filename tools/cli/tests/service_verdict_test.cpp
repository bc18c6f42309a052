// The service's verdict in upload and delete answers.
#include "base/failure.hpp"
#include "base/service_verdict.hpp"

#include <gtest/gtest.h>

using namespace ferncove_cli;

namespace {

// Checks how an answer's text is sorted into success, refused or unexpected, and which exception
// that leads to. The table test passes each row to read_verdict and compares three fields; a row
// that names no error type expects an empty one. The later tests use require_failure, which turns
// what require_success throws into a value to inspect.
struct verdict_case {
    const char *answer;
    verdict_kind kind;
    const char *message;
    const char *error_type = "";
};

TEST(Verdict, ReadsTheResultAndTheMessage) {
    // A success row expects no message even where the answer carries one. In the last row the
    // answer is a const char *, so only the text before the zero byte is read.
    const std::vector<verdict_case> cases = {
        {R"({"result":"success","message":"your file(s) have been uploaded"})",
         verdict_kind::success, ""},
        {R"({"result":"error","error_type":"invalid_file_type","message":"no .exe files"})",
         verdict_kind::refused, "no .exe files", "invalid_file_type"},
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
        EXPECT_EQ(v.error_type, c.error_type) << c.answer;
    }
}

TEST(Verdict, AZeroByteInsideTheAnswerIsNotCutOff) {
    // The explicit length keeps the zero byte: 20 characters of JSON, the zero and "junk" make 25.
    const std::string answer("{\"result\":\"success\"}\0junk", 25);
    EXPECT_EQ(read_verdict(answer).kind, verdict_kind::unexpected);
}

failure require_failure(std::string_view answer) {
    try {
        require_success(answer, "upload");
    } catch (const failure &e) {
        return e;
    }
    // ADD_FAILURE does not leave the function, so a value is still returned, of a kind no caller
    // expects.
    ADD_FAILURE() << "no failure for " << answer;
    return failure(failure_kind::usage, "");
}

TEST(RequireSuccess, RefusalShowsTheServicesMessageOnOneLine) {
    // In a raw string, \n is JSON's escape for a line break; the expected text shows it escaped
    // again.
    const failure f = require_failure(R"({"result":"error","message":"too big\nreally"})");
    EXPECT_EQ(f.kind(), failure_kind::refused);
    EXPECT_STREQ(f.what(), "upload refused by the service: \"too big\\nreally\"");
}

// The same words and exit status for a wrong key whichever request met it.
TEST(RequireSuccess, ARefusedKeyIsAKeyFailure) {
    const failure f = require_failure(
        R"({"result":"error","error_type":"invalid_auth","message":"invalid API key"})");
    EXPECT_EQ(f.kind(), failure_kind::missing_key);
    EXPECT_STREQ(f.what(), "the service refused the API key");
}

TEST(RequireSuccess, UnexpectedAnswerIsShownShortened) {
    const failure f = require_failure(std::string(1000, 'x'));
    EXPECT_EQ(f.kind(), failure_kind::unexpected_answer);
    const std::string what = f.what();
    // rfind from position 0 matches only at the start.
    EXPECT_EQ(what.rfind("upload: the service's answer is not what was expected: xxx", 0), 0u);
    EXPECT_LT(what.size(), 300u);
    EXPECT_NO_THROW(require_success(R"({"result":"success"})", "upload"));
}

} // namespace
