// File listing: the paths taken from the answer, and the request's key and
// directory.
#include "answers.hpp"
#include "poison.hpp"
#include "steering.hpp"
#include "tls_server.hpp"

#include <ferncove.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ferncove_test;

namespace {

// Turns a listing into values gtest can compare and print. A null path becomes an empty optional,
// so a case can write std::nullopt in the place where an entry without a path is expected.
std::vector<text> paths_of(const ferncove_filelist &list) {
    std::vector<text> paths;
    // Bounded by count alone: an empty listing has a null paths pointer, which is then never read.
    for (uint64_t i = 0; i < list.count; ++i)
        paths.push_back(text_of(list.paths[i]));
    return paths;
}

struct answer_case {
    const char *name;
    int status;
    std::string answer;
    int32_t expected;
    std::vector<text> paths; // compared only on success
};

// Printed by name: gtest would print the raw bytes, padding included.
void PrintTo(const answer_case &c, std::ostream *out) {
    *out << c.name;
}

class ListAnswer : public ::testing::TestWithParam<answer_case> {};

// Runs one table row through ferncove_list. The record starts out poisoned rather than zeroed, so
// a failing call that cleared or partly filled it would show. The early return on failure also
// keeps the poisoned record from the release at the end, which would take its bytes for pointers.
TEST_P(ListAnswer, FillsPathsOrLeavesRecordAlone) {
    const answer_case &c = GetParam();
    tls_server server;
    server.reply(c.status, c.answer);
    poisoned<ferncove_filelist> list;
    ASSERT_EQ(ferncove_list("key", "/", &list), c.expected);
    if (c.expected != FERNCOVE_OK) {
        EXPECT_TRUE(list.untouched());
        return;
    }
    EXPECT_EQ(paths_of(list.value), c.paths);
    ferncove_free_filelist(&list.value);
}

// What the rows pin down: the status is judged first, so a 404 with a well-formed listing is still
// FERNCOVE_ERR_TRANSFER; then the whole body must be JSON, then its root an object with "files". A
// "files" that is no array counts as an empty listing. An element without a text path keeps its
// place as null: of the six in odd_elements_give_null, places 1 to 4 are null and "c" stays at 5.
const answer_case answer_cases[] = {
    {"in_service_order",
     200,
     R"({"result":"success","files":[{"path":"z.html","size":3},{"path":"a/b.css"},)"
     R"({"path":"m","is_directory":true}]})",
     FERNCOVE_OK,
     {"z.html", "a/b.css", "m"}},
    {"empty_array", 200, R"({"result":"success","files":[]})", FERNCOVE_OK, {}},
    {"files_object", 200, R"({"files":{"path":"a"}})", FERNCOVE_OK, {}},
    {"files_text", 200, R"({"files":"a"})", FERNCOVE_OK, {}},
    {"files_number", 200, R"({"files":3})", FERNCOVE_OK, {}},
    {"odd_elements_give_null",
     200,
     R"({"files":[{"path":"a"},{"size":1},{"path":7},"b",null,{"path":"c"}]})",
     FERNCOVE_OK,
     {"a", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "c"}},
    {"result_error_still_lists",
     200,
     R"({"result":"error","files":[{"path":"a"}]})",
     FERNCOVE_OK,
     {"a"}},
    {"no_files", 200, R"({"result":"success"})", FERNCOVE_ERR_CONTENT, {}},
    {"root_array", 200, R"([{"path":"a"}])", FERNCOVE_ERR_CONTENT, {}},
    {"not_json", 200, "files: a", FERNCOVE_ERR_NOT_JSON, {}},
    {"trailing_garbage", 200, R"({"files":[]}])", FERNCOVE_ERR_NOT_JSON, {}},
    {"unauthorized", 401, R"({"result":"error","files":[]})", FERNCOVE_ERR_TRANSFER, {}},
    {"not_found", 404, R"({"files":[]})", FERNCOVE_ERR_TRANSFER, {}},
    {"server_error", 500, "", FERNCOVE_ERR_TRANSFER, {}},
};

// gtest builds the test names from these, so each name must be unique in its table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Answers, ListAnswer, ::testing::ValuesIn(answer_cases),
                         [](const auto &test) { return std::string(test.param.name); });

// For tests that look at the request only: the call succeeds and the listing has no paths.
const std::string empty_listing = R"({"result":"success","files":[]})";

struct key_case {
    const char *name;
    const char *key;
    size_t expected_headers;
};

class ListKey : public ::testing::TestWithParam<key_case> {};

// Null and empty keys both mean a request without the Authorization line, not one with an empty
// bearer value.
TEST_P(ListKey, SendsBearerLineExactlyWhenKeyGiven) {
    const key_case &c = GetParam();
    tls_server server;
    server.reply(200, empty_listing);
    ferncove_filelist list{};
    ASSERT_EQ(ferncove_list(c.key, nullptr, &list), FERNCOVE_OK);
    ferncove_free_filelist(&list);
    const recorded_request seen = server.only_request();
    ASSERT_EQ(seen.header_count("Authorization"), c.expected_headers);
    // Also guards the line below: the key may be null here, and adding a null pointer to a
    // std::string is undefined.
    if (c.expected_headers == 1) {
        EXPECT_EQ(seen.header("Authorization"), std::string("Bearer ") + c.key);
    }
}

// Must stay above key_cases, which keeps a pointer into this string: objects in one file are
// initialized in the order they are written.
const std::string long_key(600, 'k');
const key_case key_cases[] = {
    {"null", nullptr, 0},
    {"empty", "", 0},
    {"plain", "s3cr3t-KEY", 1},
    {"long_arrives_whole", long_key.c_str(), 1},
};

INSTANTIATE_TEST_SUITE_P(Keys, ListKey, ::testing::ValuesIn(key_cases),
                         [](const auto &test) { return std::string(test.param.name); });

class ListUnsafeKey : public ::testing::TestWithParam<std::string> {};

// A key that could add header lines is refused before anything is sent.
TEST_P(ListUnsafeKey, IsRefusedUnsent) {
    tls_server server;
    server.reply(200, empty_listing);
    // Compared as a difference, since the counter may already have moved before this test.
    const long before = steering::transfers_started();
    poisoned<ferncove_filelist> list;
    EXPECT_EQ(ferncove_list(GetParam().c_str(), nullptr, &list), FERNCOVE_ERR_TRANSFER);
    EXPECT_TRUE(list.untouched());
    // Stricter than the server's empty record below, which a transfer that started but never
    // delivered a request would also leave.
    EXPECT_EQ(steering::transfers_started(), before);
    EXPECT_TRUE(server.requests().empty());
}

// Line breaks in the middle, at the end and at the start, then other control characters. The
// letter after \x01 and \x7f must not be a hex digit, or it would be read as part of the escape.
INSTANTIATE_TEST_SUITE_P(Keys, ListUnsafeKey,
                         ::testing::Values("key\r\nX-Injected: yes", "key\n", "\rkey",
                                           std::string("k\x01y"), std::string("k\x7fy"),
                                           std::string("k\ty")));

TEST(List, NullPathAsksWithoutQuery) {
    tls_server server;
    server.reply(200, empty_listing);
    ferncove_filelist list{};
    ASSERT_EQ(ferncove_list("key", nullptr, &list), FERNCOVE_OK);
    const recorded_request seen = server.only_request();
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, "/api/list");
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(list.paths, nullptr);
}

// Unlike null, an empty path is still a path: the parameter is sent with an empty value.
TEST(List, EmptyPathSendsEmptyQuery) {
    tls_server server;
    server.reply(200, empty_listing);
    ferncove_filelist list{};
    ASSERT_EQ(ferncove_list("key", "", &list), FERNCOVE_OK);
    EXPECT_EQ(server.only_request().target, "/api/list?path=");
}

class ListPath : public ::testing::TestWithParam<std::string> {};

// Compares the value after the server has decoded it, so the test holds whichever characters the
// library chooses to escape. The raw target is printed on failure to show how it was sent.
TEST_P(ListPath, ArrivesExactlyAsOneQueryValue) {
    tls_server server;
    server.reply(200, empty_listing);
    ferncove_filelist list{};
    ASSERT_EQ(ferncove_list("key", GetParam().c_str(), &list), FERNCOVE_OK);
    const recorded_request seen = server.only_request();
    EXPECT_EQ(seen.path, "/api/list");
    ASSERT_EQ(seen.query.size(), 1u) << seen.target;
    EXPECT_EQ(seen.query.begin()->first, "path");
    EXPECT_EQ(seen.query.begin()->second, GetParam()) << seen.target;
}

// Mostly characters that mean something in a URL. Sent bare, "a&path=other" would end its value at
// "a", and "a#b" would lose everything from the "#". "50%20" must arrive as those five characters,
// not as "50" and a space, so its percent sign has to be escaped itself.
INSTANTIATE_TEST_SUITE_P(Paths, ListPath,
                         ::testing::Values("docs", "my dir", "a#b", "a&path=other", "c++", "50%",
                                           "50%20", "a/b/c", "caf\xC3\xA9", "q?x=1",
                                           std::string(700, 'p')));

TEST(List, ManyEntries) {
    tls_server server;
    std::string answer = R"({"result":"success","files":[)";
    // The comma goes before each entry but the first: i = 0 adds {"path":"file0"}, i = 1 adds
    // ,{"path":"file1"}.
    for (int i = 0; i < 5000; ++i)
        answer += (i ? "," : "") + std::string(R"({"path":"file)") + std::to_string(i) + "\"}";
    server.reply(200, answer + "]}");
    ferncove_filelist list{};
    ASSERT_EQ(ferncove_list("key", nullptr, &list), FERNCOVE_OK);
    ASSERT_EQ(list.count, 5000u);
    EXPECT_STREQ(list.paths[0], "file0");
    EXPECT_STREQ(list.paths[4999], "file4999");
    ferncove_free_filelist(&list);
}

// Releasing clears the record, so a second release frees nothing twice.
TEST(List, ReleasedRecordIsClearedAndMayBeReleasedAgain) {
    tls_server server;
    server.reply(200, R"({"result":"success","files":[{"path":"a"},{"path":"b/c"}]})");
    ferncove_filelist list{};
    ASSERT_EQ(ferncove_list("key", nullptr, &list), FERNCOVE_OK);
    ASSERT_EQ(list.count, 2u);
    ferncove_free_filelist(&list);
    EXPECT_EQ(list.paths, nullptr);
    EXPECT_EQ(list.count, 0u);
    ferncove_free_filelist(&list);
}

// Together with failed calls leaving the record alone, this lets a caller start from a zeroed
// record and release it whatever the call returned.
TEST(List, FreeAcceptsNullAndEmptyRecords) {
    ferncove_free_filelist(nullptr);
    ferncove_filelist empty{};
    ferncove_free_filelist(&empty);
    EXPECT_EQ(empty.paths, nullptr);
    EXPECT_EQ(empty.count, 0u);
}

} // namespace
