// Site information: how the service's answer fills the record, and what the
// request looks like.
#include "answers.hpp"
#include "poison.hpp"
#include "tls_server.hpp"

#include <ferncove.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace ferncove_test;

namespace {

// An owning copy of the C record that can be compared with == and printed, and that outlives the
// release of the original. A text is either a string or nothing, so a null pointer and an empty
// string count as different results.
struct site_record {
    text sitename;
    int32_t hits = 0;
    text created_at, last_updated, domain;
    std::vector<text> tags;
    // Kept beside the vector because an empty vector cannot tell a null tags pointer from an array
    // with no elements. The cases with "tags":[] expect the null pointer.
    bool tag_array = false;

    bool operator==(const site_record &) const = default;
};

// Reads through the record's pointers, so it has to run before ferncove_free_info. A null tags
// pointer does no harm while tag_count is 0, because the loop then never indexes it.
site_record copy_of(const ferncove_site_info &info) {
    site_record record{
        text_of(info.sitename), info.hits, text_of(info.created_at), text_of(info.last_updated),
        text_of(info.domain),   {},        info.tags != nullptr};
    for (uint64_t i = 0; i < info.tag_count; ++i)
        record.tags.push_back(text_of(info.tags[i]));
    return record;
}

// The quotes set a present text apart from a missing one: the string null prints inside quotes, no
// text prints as bare null.
std::ostream &operator<<(std::ostream &out, const text &value) {
    return out << (value ? '"' + *value + '"' : std::string("null"));
}

std::ostream &operator<<(std::ostream &out, const site_record &r) {
    out << "{sitename " << r.sitename << ", hits " << r.hits << ", created_at " << r.created_at
        << ", last_updated " << r.last_updated << ", domain " << r.domain << ", tags";
    for (const auto &tag : r.tags)
        out << ' ' << tag;
    return out << (r.tag_array ? "" : " (no array)") << '}';
}

// Takes the members without their braces, so "hits":1 becomes
// {"result":"success","info":{"hits":1}}. Nothing is checked or escaped here, which lets a case
// repeat a member.
std::string success_with(const std::string &info_members) {
    return R"({"result":"success","info":{)" + info_members + "}}";
}

// Has to describe the same site as full_record. Both are built at start-up in the order they are
// written, and answer_cases copies from them, so they must stay above that table.
const std::string full_info =
    R"("sitename":"fern","hits":42,"created_at":"Mon, 01 Jun 2026 10:00:00 -0000",)"
    R"("last_updated":"Tue, 02 Jun 2026 11:00:00 -0000","domain":"fern.example","tags":["a","b"])";

const site_record full_record{"fern",
                              42,
                              "Mon, 01 Jun 2026 10:00:00 -0000",
                              "Tue, 02 Jun 2026 11:00:00 -0000",
                              "fern.example",
                              {"a", "b"},
                              true};

// The expected record for answers that hold only a sitename and hits: the other texts stay null
// and there is no tag array.
site_record with_hits(int32_t hits) {
    site_record r;
    r.sitename = "fern";
    r.hits = hits;
    return r;
}

// One answer body and what ferncove_info must make of it. The name also becomes part of the test's
// name, so it must be unique and hold only letters, digits and underscores. The answer is a
// std::string so that it can carry a zero byte.
struct answer_case {
    const char *name;
    std::string answer;
    int32_t expected;
    site_record record; // compared only on success
};

// Printed by name: gtest would print the raw bytes, padding included.
void PrintTo(const answer_case &c, std::ostream *out) {
    *out << c.name;
}

class InfoAnswer : public ::testing::TestWithParam<answer_case> {};

// The record starts out poisoned, so a field that success forgets to set, or that failure writes
// to, shows up. A wrong result code ends the test at once, before anything reads or releases a
// record in an unknown state.
TEST_P(InfoAnswer, FillsRecordOrLeavesItAlone) {
    const answer_case &c = GetParam();
    tls_server server;
    server.reply(200, c.answer);
    poisoned<ferncove_site_info> info;
    ASSERT_EQ(ferncove_info("fern", &info), c.expected);
    // After a failure the record still holds the poison, so it must be neither copied nor
    // released.
    if (c.expected != FERNCOVE_OK) {
        EXPECT_TRUE(info.untouched());
        return;
    }
    EXPECT_EQ(copy_of(info.value), c.record);
    ferncove_free_info(&info.value);
}

// Hits keep the low 32 bits of an integer: 4294967297 is 2^32 + 1 and gives 1, while 2147483648 is
// 2^31 and gives INT32_MIN. A real, text or null gives 0. An array root parses and fails on its
// content, but a lone text, number or null already counts as not JSON. The zero byte case passes
// the length 3, since the literal would otherwise end at its first byte. The truncated case keeps
// 40 characters, which ends just after the quote that opens the sitename's value.
const answer_case answer_cases[] = {
    {"full", success_with(full_info), FERNCOVE_OK, full_record},
    {"trailing_white_space", success_with(full_info) + " \n\t", FERNCOVE_OK, full_record},
    {"no_domain", success_with(R"("sitename":"fern","hits":1,"tags":[])"), FERNCOVE_OK,
     site_record{"fern", 1, {}, {}, {}, {}, false}},
    {"texts_of_other_types",
     success_with(R"("sitename":7,"created_at":null,"last_updated":[],"domain":{})"), FERNCOVE_OK,
     site_record{}},
    {"hits_real", success_with(R"("sitename":"fern","hits":3.5)"), FERNCOVE_OK, with_hits(0)},
    {"hits_text", success_with(R"("sitename":"fern","hits":"5")"), FERNCOVE_OK, with_hits(0)},
    {"hits_null", success_with(R"("sitename":"fern","hits":null)"), FERNCOVE_OK, with_hits(0)},
    {"hits_low_32_bits", success_with(R"("sitename":"fern","hits":4294967297)"), FERNCOVE_OK,
     with_hits(1)},
    {"hits_2_31", success_with(R"("sitename":"fern","hits":2147483648)"), FERNCOVE_OK,
     with_hits(INT32_MIN)},
    {"hits_negative", success_with(R"("sitename":"fern","hits":-1)"), FERNCOVE_OK, with_hits(-1)},
    {"duplicate_member_last_wins", success_with(R"("sitename":"fern","hits":1,"hits":2)"),
     FERNCOVE_OK, with_hits(2)},
    {"tags_mixed", success_with(R"("tags":["x",1,null])"), FERNCOVE_OK,
     site_record{{}, 0, {}, {}, {}, {"x", std::nullopt, std::nullopt}, true}},
    {"tags_empty", success_with(R"("tags":[])"), FERNCOVE_OK, site_record{}},
    {"tags_not_array", success_with(R"("tags":"a,b")"), FERNCOVE_OK, site_record{}},
    {"text_with_escapes", success_with(R"("sitename":"f\u00e9rn \"q\"")"), FERNCOVE_OK,
     site_record{"f\xC3\xA9rn \"q\"", 0, {}, {}, {}, {}, false}},
    {"result_capitalised", R"({"result":"Success","info":{}})", FERNCOVE_ERR_CONTENT, {}},
    {"result_error", R"({"result":"error","info":{}})", FERNCOVE_ERR_CONTENT, {}},
    {"result_not_text", R"({"result":true,"info":{}})", FERNCOVE_ERR_CONTENT, {}},
    {"result_missing", R"({"info":{}})", FERNCOVE_ERR_CONTENT, {}},
    {"info_array", R"({"result":"success","info":[]})", FERNCOVE_ERR_CONTENT, {}},
    {"info_missing", R"({"result":"success"})", FERNCOVE_ERR_CONTENT, {}},
    {"root_array", R"([{"result":"success","info":{}}])", FERNCOVE_ERR_CONTENT, {}},
    {"empty", "", FERNCOVE_ERR_NOT_JSON, {}},
    {"html", "<html>oops</html>", FERNCOVE_ERR_NOT_JSON, {}},
    {"lone_text", R"("success")", FERNCOVE_ERR_NOT_JSON, {}},
    {"lone_number", "42", FERNCOVE_ERR_NOT_JSON, {}},
    {"lone_literal", "null", FERNCOVE_ERR_NOT_JSON, {}},
    {"trailing_garbage", success_with(full_info) + " x", FERNCOVE_ERR_NOT_JSON, {}},
    {"zero_byte_then_more",
     success_with(full_info) + std::string("\0{}", 3),
     FERNCOVE_ERR_NOT_JSON,
     {}},
    {"truncated", success_with(full_info).substr(0, 40), FERNCOVE_ERR_NOT_JSON, {}},
};

INSTANTIATE_TEST_SUITE_P(Answers, InfoAnswer, ::testing::ValuesIn(answer_cases),
                         [](const auto &test) { return std::string(test.param.name); });

// The body alone would succeed, so the failure can only come from the status.
TEST(Info, ErrorStatusGivesTwoWhateverTheBody) {
    tls_server server;
    server.reply(404, success_with(full_info));
    poisoned<ferncove_site_info> info;
    EXPECT_EQ(ferncove_info("fern", &info), FERNCOVE_ERR_TRANSFER);
    EXPECT_TRUE(info.untouched());
}

// The whole target is compared, so even a bare question mark after the path would fail.
TEST(Info, NullNameAsksWithoutQueryOrKey) {
    tls_server server;
    server.reply(200, success_with(full_info));
    ferncove_site_info info{};
    ASSERT_EQ(ferncove_info(nullptr, &info), FERNCOVE_OK);
    ferncove_free_info(&info);
    const recorded_request seen = server.only_request();
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, "/api/info");
    EXPECT_EQ(seen.header_count("Authorization"), 0u);
}

// An empty name is not the same as a null one: the parameter is sent, with nothing after the
// equals sign.
TEST(Info, EmptyNameSendsAnEmptyQuery) {
    tls_server server;
    server.reply(200, success_with(full_info));
    ferncove_site_info info{};
    ASSERT_EQ(ferncove_info("", &info), FERNCOVE_OK);
    ferncove_free_info(&info);
    EXPECT_EQ(server.only_request().target, "/api/info?sitename=");
}

// The label is separate because the names hold spaces, slashes and control characters, which a
// test name cannot.
struct name_case {
    const char *label;
    std::string name;
};

void PrintTo(const name_case &c, std::ostream *out) {
    *out << c.label;
}

class InfoName : public ::testing::TestWithParam<name_case> {};

// The server's own query decoding gives back exactly the caller's bytes, as
// one parameter, whatever the name holds.
TEST_P(InfoName, ArrivesExactlyAsOneQueryValue) {
    const std::string &name = GetParam().name;
    tls_server server;
    server.reply(200, success_with(full_info));
    ferncove_site_info info{};
    ASSERT_EQ(ferncove_info(name.c_str(), &info), FERNCOVE_OK);
    ferncove_free_info(&info);
    const recorded_request seen = server.only_request();
    EXPECT_EQ(seen.path, "/api/info");
    // A name such as a&sitename=other, sent unescaped, would arrive as two parameters. The check
    // must also stop the test, because begin() of an empty query cannot be read.
    ASSERT_EQ(seen.query.size(), 1u) << seen.target;
    EXPECT_EQ(seen.query.begin()->first, "sitename");
    // Compared after decoding: 100%25 has to travel as 100%2525, or the server would read it as
    // 100%.
    EXPECT_EQ(seen.query.begin()->second, name) << seen.target;
    EXPECT_EQ(seen.header_count("Authorization"), 0u);
}

// Most of these would change the request if sent raw: # ends the query, & starts another
// parameter, + is commonly decoded as a space, and CR LF would end the request line and begin a
// header.
const name_case name_cases[] = {
    {"plain", "fern"},
    {"space", "a b"},
    {"number_sign", "a#b"},
    {"second_parameter", "a&sitename=other"},
    {"plus", "a+b"},
    {"percent", "100%"},
    {"percent_escape", "100%25"},
    {"question_mark", "a?b"},
    {"slash", "x/y"},
    {"utf8", "caf\xC3\xA9"},
    {"tab", "tab\there"},
    {"header_injection", "line\r\nX-Injected: 1"},
    {"unreserved", "~._-"},
    {"long", std::string(1000, 'n')},
};

INSTANTIATE_TEST_SUITE_P(Names, InfoName, ::testing::ValuesIn(name_cases),
                         [](const auto &test) { return std::string(test.param.label); });

// Releasing clears the record, so a second release frees nothing twice.
TEST(Info, ReleasedRecordIsClearedAndMayBeReleasedAgain) {
    tls_server server;
    server.reply(200, success_with(full_info));
    ferncove_site_info info{};
    ASSERT_EQ(ferncove_info("fern", &info), FERNCOVE_OK);
    // Makes sure there was an array to release; without it the null check further down would prove
    // nothing.
    ASSERT_NE(info.tags, nullptr);
    ferncove_free_info(&info);
    for (const char *field : {info.sitename, info.created_at, info.last_updated, info.domain})
        EXPECT_EQ(field, nullptr);
    EXPECT_EQ(info.tags, nullptr);
    EXPECT_EQ(info.tag_count, 0u);
    EXPECT_EQ(info.hits, 0);
    // Works only because the first call reset the pointers; stale ones would be freed twice here.
    ferncove_free_info(&info);
}

// A record that holds no text, only a count (as an answer of hits alone
// fills it), is cleared as well.
TEST(Info, FreeAcceptsNullAndEmptyRecords) {
    ferncove_free_info(nullptr);
    ferncove_site_info empty{};
    ferncove_free_info(&empty);
    EXPECT_EQ(copy_of(empty), site_record{});
    ferncove_site_info hits_alone{};
    hits_alone.hits = 7;
    // Returning early when the pointers are all null would leave the 7 in place and fail the
    // comparison below.
    ferncove_free_info(&hits_alone);
    EXPECT_EQ(copy_of(hits_alone), site_record{});
}

} // namespace
