// File deletion: the form body as the server decodes it, and the answer
// handed over untouched.
#include "answers.hpp"
#include "steering.hpp"
#include "tls_server.hpp"

#include <ferncove.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace ferncove_test;

namespace {

using form_fields = std::vector<std::pair<std::string, std::string>>;

// Builds what the server's decoded form must equal. A vector of pairs keeps order and duplicates,
// so a swapped, merged or repeated field makes the comparison fail.
form_fields fields_for(const std::vector<std::string> &names) {
    form_fields fields;
    for (const auto &name : names)
        fields.emplace_back("filenames[]", name);
    return fields;
}

// The key goes through as the raw pointer it came in, so a test can tell a null key from an empty
// one. The pointer array is a local here because it has to stay alive until ferncove_delete
// returns.
int32_t delete_names(const char *key, const std::vector<std::string> &names, answer_ptr &answer) {
    const std::vector<const char *> pointers = c_strings(names);
    return take_answer(answer, [&](char **text) {
        return ferncove_delete(key, pointers.data(), pointers.size(), text);
    });
}

const std::string deleted = R"({"result":"success","message":"file(s) have been deleted"})";

TEST(Delete, ThreeNamesInOrder) {
    tls_server server;
    server.reply(200, deleted);
    answer_ptr answer;
    ASSERT_EQ(delete_names("key", {"b.html", "a.html", "c/d.css"}, answer), FERNCOVE_OK);
    const recorded_request seen = server.only_request();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/api/delete");
    // The slash travels as %2F while the brackets of the field name stay raw, and the last field
    // is closed by '&' like the others.
    EXPECT_EQ(seen.body, "filenames[]=b.html&filenames[]=a.html&filenames[]=c%2Fd.css&");
    EXPECT_EQ(seen.form, fields_for({"b.html", "a.html", "c/d.css"}));
}

// Each name reaches the server's form decoder as exactly the caller's bytes,
// and as one field.
TEST(Delete, AwkwardNamesDecodeToThemselves) {
    // Most of these change meaning if sent raw: "a&b" would split into two fields, "1+1" would
    // decode to "1 1" and "%41" to "A". The empty name must still arrive as a field of its own.
    const std::vector<std::string> names = {"a&b",
                                            "x=y",
                                            "1+1",
                                            "100%",
                                            "%41",
                                            "#top",
                                            "with space",
                                            "[0]",
                                            "filenames[]=evil",
                                            "dir/sub/file.txt",
                                            "tab\tnew\nline\r",
                                            std::string("\x01\x1f\x7f", 3),
                                            "caf\xC3\xA9 \xE2\x9C\x93",
                                            "\xFF\xFE",
                                            "",
                                            "a;b,c:d@e!f$g'h(i)j*k"};
    tls_server server;
    server.reply(200, deleted);
    answer_ptr answer;
    ASSERT_EQ(delete_names("key", names, answer), FERNCOVE_OK);
    const recorded_request seen = server.only_request();
    EXPECT_EQ(seen.form, fields_for(names));
    EXPECT_EQ(seen.body.back(), '&');
}

TEST(Delete, NothingIsCutHoweverManyOrLong) {
    std::vector<std::string> names;
    for (int i = 0; i < 2000; ++i)
        names.push_back("dir/file-" + std::to_string(i) + ".html");
    // The last name is 2001 bytes and grows when escaped: each '%' becomes %25 and the '&' becomes
    // %26, so its value takes 1000 + 3 + 3000 = 4003 bytes in the body.
    names.push_back(std::string(1000, 'L') + "&" + std::string(1000, '%'));
    tls_server server;
    server.reply(200, deleted);
    answer_ptr answer;
    // The temporary string holding the key lives until the whole expression ends, which is after
    // delete_names has returned.
    ASSERT_EQ(delete_names(std::string(600, 'k').c_str(), names, answer), FERNCOVE_OK);
    const recorded_request seen = server.only_request();
    EXPECT_EQ(seen.form, fields_for(names));
    EXPECT_EQ(seen.header("Authorization"), "Bearer " + std::string(600, 'k'));
}

TEST(Delete, SuccessAnswerIsHandedOverUnparsed) {
    // Neither valid JSON nor free of the word "error", so a call that parsed or searched a 200
    // answer would show itself here.
    const std::string answer_text = "not json {\"result\": \"error\"} \xC3\xA9\n";
    tls_server server;
    server.reply(200, answer_text);
    answer_ptr answer;
    ASSERT_EQ(delete_names("key", {"a"}, answer), FERNCOVE_OK);
    EXPECT_STREQ(answer.get(), answer_text.c_str());
}

TEST(Delete, ErrorStatusIsNotHandedOn) {
    for (const int status : {400, 401, 404, 500}) {
        tls_server server;
        server.reply(status, R"({"result":"error","message":"no such file"})");
        answer_ptr answer;
        // EXPECT rather than ASSERT lets the remaining statuses run after a failure, and the
        // streamed status tells which one failed.
        EXPECT_EQ(delete_names("key", {"missing.html"}, answer), FERNCOVE_ERR_TRANSFER) << status;
        EXPECT_EQ(answer, nullptr);
    }
}

TEST(Delete, KeyOnlyWhenGiven) {
    // The cast gives the braced list a single element type; a bare nullptr beside string literals
    // would not deduce.
    for (const char *key : {static_cast<const char *>(nullptr), "", "k"}) {
        tls_server server;
        server.reply(200, deleted);
        answer_ptr answer;
        ASSERT_EQ(delete_names(key, {"a"}, answer), FERNCOVE_OK);
        const recorded_request seen = server.only_request();
        if (key != nullptr && *key != '\0') {
            EXPECT_EQ(seen.header("Authorization"), "Bearer k");
        } else {
            // The header must be absent altogether; a "Bearer " line with nothing after it would
            // count as one and fail.
            EXPECT_EQ(seen.header_count("Authorization"), 0u);
        }
    }
}

TEST(Delete, UnsafeKeyIsRefusedUnsent) {
    tls_server server;
    // The reading is taken before the call and compared afterwards, so transfers counted earlier
    // in the process do not disturb the check.
    const long before = steering::transfers_started();
    answer_ptr answer;
    // Sent as given, the CR LF in this key would end the Authorization line and begin a second
    // header.
    EXPECT_EQ(delete_names("key\r\nX-Injected: 1", {"a"}, answer), FERNCOVE_ERR_TRANSFER);
    EXPECT_EQ(steering::transfers_started(), before);
    EXPECT_TRUE(server.requests().empty());
}

} // namespace
