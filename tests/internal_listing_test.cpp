// The listing's entries whole (the library's internal layer for the tools):
// every member the service gives, how each odd value is taken, and the
// same request and result codes as ferncove_list, which is built on it.
#include "answers.hpp"
#include "internal/listing.hpp"
#include "raw_tls_server.hpp"
#include "tls_server.hpp"

#include <ferncove.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

using namespace ferncove_test;
using ferncove::internal::list_entries;
using ferncove::internal::listed_entry;
using ferncove::internal::service_time_seconds;

// Found by gtest through the entry's namespace.
namespace ferncove::internal {
// Prints a dash for a member the entry lacks, so a missing size reads differently from 0 and a
// missing is_directory differently from "no". The time in seconds is not printed.
void PrintTo(const listed_entry &e, std::ostream *out) {
    *out << "{path " << (e.path ? *e.path : "-") << ", size "
         << (e.size ? std::to_string(*e.size) : "-") << ", sha1 " << e.sha1_hash.value_or("-")
         << ", dir " << (e.is_directory ? (*e.is_directory ? "yes" : "no") : "-") << ", at "
         << e.updated_at.value_or("-") << "}";
}
} // namespace ferncove::internal

namespace {

// Forty hex digits in lower case. The cases below drop a digit, add one or swap one for a g to get
// hashes that must be refused.
const std::string sha1 = "0123456789abcdef0123456789abcdef01234567";
// Tue, 04 Jun 2024 10:20:30 UTC.
constexpr std::int64_t june_4th = 1717496430;

// The remaining members stay absent, which is also what the tests expect for a member the library
// could not use.
listed_entry with_path(std::string path) {
    listed_entry entry;
    entry.path = std::move(path);
    return entry;
}

// A file's entry as the service gives it.
listed_entry file_entry(std::string path, std::uint64_t size) {
    // The text and the seconds name the same moment and have to be changed together.
    listed_entry entry = with_path(std::move(path));
    entry.size = size;
    entry.sha1_hash = sha1;
    entry.is_directory = false;
    entry.updated_at = "Tue, 04 Jun 2024 10:20:30 -0000";
    entry.updated_at_seconds = june_4th;
    return entry;
}

// An answer of one element with one member (beside its path) as given.
std::string one_member(const std::string &member) {
    // The member goes in as raw JSON, so a caller can pass two of them joined by a comma or a
    // malformed value. The path is always "a", to match the expected entries that a_with and
    // plain_a give.
    return R"({"result":"success","files":[{"path":"a",)" + member + "}]}";
}

// One element whose member "x" holds `depth` arrays, each inside the one
// before, around a number: the number is value 4 + depth deep.
std::string nested_in_member(int depth) {
    // The root object, the files array and the element are the first three levels, so 2044 arrays
    // put the number at level 2048 and 2045 put it at 2049.
    return one_member(R"("x":)" + std::string(static_cast<size_t>(depth), '[') + "1" +
                      std::string(static_cast<size_t>(depth), ']'));
}

// One reply, status included, and the result expected of it. Both tests of EntriesAnswer run on
// the same rows, so expected must hold for list_entries and ferncove_list alike.
struct answer_case {
    const char *name;
    int status;
    std::string answer;
    int32_t expected;
    std::vector<listed_entry> entries; // compared only on success
};

void PrintTo(const answer_case &c, std::ostream *out) {
    *out << c.name;
}

// Builds the entry expected from one_member: path "a" plus whatever fill sets, or removes. It
// takes a plain function pointer, so the lambdas passed in cannot capture anything.
listed_entry a_with(void (*fill)(listed_entry &)) {
    listed_entry entry = with_path("a");
    fill(entry);
    return entry;
}

// A member of the wrong type or form is treated as absent, and the rest of its entry is kept; only
// an answer that does not parse, or has no files member in a root object, fails as a whole. That
// is why so many rows expect plain_a with FERNCOVE_OK.
std::vector<answer_case> answer_cases() {
    const listed_entry plain_a = with_path("a");
    // A folder comes without size and hash, and these must stay absent rather than become 0 or an
    // empty text.
    const listed_entry folder = a_with([](listed_entry &e) {
        e.is_directory = true;
        e.updated_at = "Tue, 04 Jun 2024 10:20:30 -0000";
        e.updated_at_seconds = june_4th;
    });
    // When a member is repeated the last one counts, even if it is unusable: "path":"a","path":5
    // leaves no path, and a files array followed by "files":null gives an empty list. A files
    // member that is not an array is likewise an empty list, while a missing one is
    // FERNCOVE_ERR_CONTENT. An updated_at in another form keeps its text but gets no seconds.
    // Strings with a zero byte are put together with + '\0', because a plain literal would be cut
    // off there.
    return {
        {"every_member",
         200,
         R"({"result":"success","files":[{"path":"index.html","size":1234,"sha1_hash":")" + sha1 +
             R"(","is_directory":false,"updated_at":"Tue, 04 Jun 2024 10:20:30 -0000"},)"
             R"({"path":"a","is_directory":true,"updated_at":"Tue, 04 Jun 2024 10:20:30 -0000"}]})",
         FERNCOVE_OK,
         {file_entry("index.html", 1234), folder}},
        {"path_alone", 200, one_member(R"("other":1)"), FERNCOVE_OK, {plain_a}},
        {"empty_files", 200, R"({"files":[]})", FERNCOVE_OK, {}},
        {"files_not_an_array", 200, R"({"files":{"path":"a"}})", FERNCOVE_OK, {}},
        {"odd_elements_keep_their_places",
         200,
         R"({"files":[{"path":"a"},{"size":1},{"path":7},"b",null,{"path":"c"}]})",
         FERNCOVE_OK,
         {plain_a, a_with([](listed_entry &e) {
              // The element {"size":1} has no path but keeps its size. The next three elements
              // give wholly empty entries, so six elements still make six entries and "c" stays
              // last.
              e.path.reset();
              e.size = 1;
          }),
          listed_entry{}, listed_entry{}, listed_entry{}, with_path("c")}},
        // jansson refuses a zero byte in a text, as it does for ferncove_list.
        {"path_with_zero_byte",
         200,
         R"({"files":[{"path":"a\u0000b"}]})",
         FERNCOVE_ERR_NOT_JSON,
         {}},
        {"size_zero", 200, one_member(R"("size":0)"), FERNCOVE_OK, {a_with([](listed_entry &e) {
             // A size of 0 is a known size and must not be confused with no size, which plain_a
             // stands for.
             e.size = 0;
         })}},
        {"size_largest",
         200,
         one_member(R"("size":9223372036854775807)"),
         FERNCOVE_OK,
         {a_with([](listed_entry &e) { e.size = 9223372036854775807u; })}},
        {"size_negative", 200, one_member(R"("size":-1)"), FERNCOVE_OK, {plain_a}},
        {"size_real", 200, one_member(R"("size":12.0)"), FERNCOVE_OK, {plain_a}},
        {"size_text", 200, one_member(R"("size":"12")"), FERNCOVE_OK, {plain_a}},
        {"size_null", 200, one_member(R"("size":null)"), FERNCOVE_OK, {plain_a}},
        // jansson refuses an integer that int64 cannot hold: the whole
        // answer is not JSON, as it is for ferncove_list.
        {"size_beyond_int64",
         200,
         one_member(R"("size":18446744073709551616)"),
         FERNCOVE_ERR_NOT_JSON,
         {}},
        {"sha1_upper_case_kept_lower",
         200,
         one_member(R"("sha1_hash":"0123456789ABCDEF0123456789ABCDEF01234567")"),
         FERNCOVE_OK,
         {a_with([](listed_entry &e) { e.sha1_hash = sha1; })}},
        {"sha1_39_digits",
         200,
         one_member(R"("sha1_hash":")" + sha1.substr(1) + "\""),
         FERNCOVE_OK,
         {plain_a}},
        {"sha1_41_digits",
         200,
         one_member(R"("sha1_hash":")" + sha1 + "0\""),
         FERNCOVE_OK,
         {plain_a}},
        {"sha1_not_hex",
         200,
         one_member(R"("sha1_hash":")" + sha1.substr(1) + "g\""),
         FERNCOVE_OK,
         {plain_a}},
        {"sha1_number", 200, one_member(R"("sha1_hash":1234)"), FERNCOVE_OK, {plain_a}},
        {"is_directory_false",
         200,
         one_member(R"("is_directory":false)"),
         FERNCOVE_OK,
         {a_with([](listed_entry &e) { e.is_directory = false; })}},
        {"is_directory_number", 200, one_member(R"("is_directory":1)"), FERNCOVE_OK, {plain_a}},
        {"is_directory_text", 200, one_member(R"("is_directory":"true")"), FERNCOVE_OK, {plain_a}},
        {"updated_at_other_form_kept_unread",
         200,
         one_member(R"("updated_at":"2024-06-04")"),
         FERNCOVE_OK,
         {a_with([](listed_entry &e) { e.updated_at = "2024-06-04"; })}},
        {"updated_at_number",
         200,
         one_member(R"("updated_at":1717496430)"),
         FERNCOVE_OK,
         {plain_a}},
        {"member_twice_last_counts",
         200,
         one_member(R"("size":1,"size":2)"),
         FERNCOVE_OK,
         {a_with([](listed_entry &e) { e.size = 2; })}},
        {"member_of_another_type_last_clears_it",
         200,
         R"({"files":[{"path":"a","path":5}]})",
         FERNCOVE_OK,
         {listed_entry{}}},
        {"path_listed_twice_kept_twice",
         200,
         R"({"files":[{"path":"a"},{"path":"a","size":1}]})",
         FERNCOVE_OK,
         {plain_a, a_with([](listed_entry &e) { e.size = 1; })}},
        {"files_twice_last_counts",
         200,
         R"({"files":[{"path":"old"}],"result":"success","files":[{"path":"a"}]})",
         FERNCOVE_OK,
         {plain_a}},
        {"files_last_not_an_array",
         200,
         R"({"files":[{"path":"a"}],"files":null})",
         FERNCOVE_OK,
         {}},
        {"escapes_decoded_in_names_and_texts",
         200,
         R"({"fil\u0065s":[{"p\u0061th":"\u00e9\ud83d\ude00\n\"\\\/\b\f\r\t"}]})",
         FERNCOVE_OK,
         {with_path("\xC3\xA9\xF0\x9F\x98\x80\n\"\\/\b\f\r\t")}},
        {"white_space_around_everything",
         200,
         " \t\r\n{ \"files\" :\n[ { \"path\" : \"a\" , \"size\" : 0 } ] }\n",
         FERNCOVE_OK,
         {a_with([](listed_entry &e) { e.size = 0; })}},
        // jansson, which reads every other answer, drops a zero byte just
        // after a number or a word; the listing is taken as it would be.
        {"zero_byte_after_number_passed_over",
         200,
         std::string(R"({"files":[{"path":"a","size":1)") + '\0' + "}]}",
         FERNCOVE_OK,
         {a_with([](listed_entry &e) { e.size = 1; })}},
        {"zero_byte_after_text",
         200,
         std::string(R"({"files":[{"path":"a")") + '\0' + "}]}",
         FERNCOVE_ERR_NOT_JSON,
         {}},
        {"real_underflow_taken", 200, one_member(R"("x":1e-400)"), FERNCOVE_OK, {plain_a}},
        {"real_overflow", 200, one_member(R"("x":1e400)"), FERNCOVE_ERR_NOT_JSON, {}},
        {"leading_zero", 200, one_member(R"("size":01)"), FERNCOVE_ERR_NOT_JSON, {}},
        {"lone_surrogate", 200, R"({"files":[{"path":"\ud800"}]})", FERNCOVE_ERR_NOT_JSON, {}},
        {"overlong_utf8", 200, "{\"files\":[{\"path\":\"\xC0\xAF\"}]}", FERNCOVE_ERR_NOT_JSON, {}},
        {"control_byte_in_text",
         200,
         "{\"files\":[{\"path\":\"a\tb\"}]}",
         FERNCOVE_ERR_NOT_JSON,
         {}},
        {"trailing_comma", 200, R"({"files":[{"path":"a"},]})", FERNCOVE_ERR_NOT_JSON, {}},
        {"text_after_the_answer", 200, R"({"files":[]} {})", FERNCOVE_ERR_NOT_JSON, {}},
        {"cut_short", 200, R"({"files":[{"path":"a"})", FERNCOVE_ERR_NOT_JSON, {}},
        // jansson's depth limit: 2048 values, each inside the one before.
        {"nested_as_deep_as_jansson_takes", 200, nested_in_member(2044), FERNCOVE_OK, {plain_a}},
        {"nested_deeper", 200, nested_in_member(2045), FERNCOVE_ERR_NOT_JSON, {}},
        {"no_files", 200, R"({"result":"success"})", FERNCOVE_ERR_CONTENT, {}},
        {"root_array", 200, R"([{"path":"a"}])", FERNCOVE_ERR_CONTENT, {}},
        {"not_json", 200, "files: a", FERNCOVE_ERR_NOT_JSON, {}},
        {"unauthorized", 401, R"({"files":[]})", FERNCOVE_ERR_TRANSFER, {}},
        {"server_error", 500, "", FERNCOVE_ERR_TRANSFER, {}},
    };
}

// A list already holding something, to see that a failure leaves it alone.
const std::vector<listed_entry> untouched{with_path("untouched")};

// Both tests below share this fixture, so a row added to answer_cases() runs through each of them.
class EntriesAnswer : public ::testing::TestWithParam<answer_case> {};

TEST_P(EntriesAnswer, GivesEachMemberOrLeavesListAlone) {
    const answer_case &c = GetParam();
    tls_server server;
    server.reply(c.status, c.answer);
    // The list starts with an entry in it, so the comparison also shows that success replaces the
    // old contents instead of adding to them: an empty files array must leave an empty list.
    std::vector<listed_entry> entries = untouched;
    ASSERT_EQ(list_entries("key", "/", entries), c.expected);
    EXPECT_EQ(entries, c.expected == FERNCOVE_OK ? c.entries : untouched);
}

// The C record is made from the same entries: its paths are theirs, null
// where an entry has none.
TEST_P(EntriesAnswer, FerncoveListGivesTheSamePaths) {
    const answer_case &c = GetParam();
    tls_server server;
    server.reply(c.status, c.answer);
    ferncove_filelist list{};
    ASSERT_EQ(ferncove_list("key", "/", &list), c.expected);
    // A failed call gives no paths to compare, so only its result code is checked.
    if (c.expected != FERNCOVE_OK)
        return;
    // Has to stop the test on a mismatch, because the loop below indexes list.paths by the
    // expected count.
    ASSERT_EQ(list.count, c.entries.size());
    for (size_t i = 0; i < c.entries.size(); ++i) {
        const std::optional<std::string> &path = c.entries[i].path;
        // An entry without a path must appear as a null pointer at its own index, not be skipped,
        // or the later paths would move up.
        EXPECT_EQ(text_of(list.paths[i]), path ? text(path->c_str()) : std::nullopt) << i;
    }
    ferncove_free_filelist(&list);
}

// The row's name becomes the end of the test's name, so each must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Answers, EntriesAnswer, ::testing::ValuesIn(answer_cases()),
                         [](const auto &test) { return std::string(test.param.name); });

// The same request as ferncove_list: the key as a bearer line, the folder
// as the one query value, none without one.
TEST(Entries, AsksAsFerncoveListDoes) {
    tls_server server;
    server.reply(200, R"({"files":[]})");
    std::vector<listed_entry> entries;
    ASSERT_EQ(list_entries("s3cr3t", "my dir/a&b", entries), FERNCOVE_OK);
    const recorded_request seen = server.only_request();
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.path, "/api/list");
    // The folder holds an & and a space. If the & were sent raw, the query would split in two and
    // this count would be wrong.
    ASSERT_EQ(seen.query.size(), 1u) << seen.target;
    EXPECT_EQ(seen.query.begin()->second, "my dir/a&b");
    EXPECT_EQ(seen.header("Authorization"), "Bearer s3cr3t");

    ASSERT_EQ(list_entries(nullptr, nullptr, entries), FERNCOVE_OK);
    // This server has now seen two requests, so the second is picked by its index.
    const recorded_request second = server.requests().at(1);
    // With neither folder nor key, the target must end at the path, without a question mark.
    EXPECT_EQ(second.target, "/api/list");
    EXPECT_EQ(second.header_count("Authorization"), 0u);
}

// The CR LF in the key would end the Authorization line and start a header of its own. A good
// reply is waiting, so a library that did send the key would return FERNCOVE_OK and fail here.
TEST(Entries, UnsafeKeyIsRefusedUnsent) {
    tls_server server;
    server.reply(200, R"({"files":[]})");
    std::vector<listed_entry> entries = untouched;
    EXPECT_EQ(list_entries("key\r\nX-Injected: yes", nullptr, entries), FERNCOVE_ERR_TRANSFER);
    EXPECT_EQ(entries, untouched);
    // Shows that the key was refused before a request went out, not that the exchange failed
    // later.
    EXPECT_TRUE(server.requests().empty());
}

// Servers that break the rules end in a failed transfer, the list untouched.
TEST(Entries, HostileServersFailTheTransfer) {
    // The JSON is valid, so taking a broken reply at face value would succeed and be noticed. The
    // scripts promise 20 bytes more than they send, stop inside a header, announce a chunk of hex
    // 10, that is 16 bytes, but send only 10, and begin without a status line.
    const std::string json = R"({"files":[{"path":"a","size":1}]})";
    const std::vector<std::string> scripts = {
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(json.size() + 20) + "\r\n\r\n" +
            json,
        "HTTP/1.1 200 OK\r\nContent-Le",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n{\"files\":[",
        "garbage\r\n\r\n" + json,
    };
    for (const std::string &script : scripts) {
        raw_tls_server server(script);
        // Filled anew for each script, so that one failure cannot affect the next check.
        std::vector<listed_entry> entries = untouched;
        EXPECT_EQ(list_entries("key", nullptr, entries), FERNCOVE_ERR_TRANSFER) << script;
        EXPECT_EQ(entries, untouched) << script;
    }
}

// The reply is a good one in each round, so only the certificate can make the call fail: one from
// an unknown authority, one for another host and one that has expired.
TEST(Entries, UntrustedCertificateFailsTheTransfer) {
    for (const server_identity identity :
         {server_identity::unknown_ca, server_identity::wrong_host, server_identity::expired}) {
        tls_server server(identity);
        server.reply(200, R"({"files":[]})");
        std::vector<listed_entry> entries = untouched;
        EXPECT_EQ(list_entries("key", nullptr, entries), FERNCOVE_ERR_TRANSFER);
        EXPECT_EQ(entries, untouched);
    }
}

// Checks that a long list arrives complete and in the order sent. The last entry is enough to show
// a lost or shifted one: number 4999 must have both the path file4999 and the size 4999.
TEST(Entries, ManyEntriesInOrder) {
    tls_server server;
    std::string answer = R"({"files":[)";
    // The comma goes before each element but the first, since a trailing one would make the answer
    // invalid JSON.
    for (int i = 0; i < 5000; ++i)
        answer += (i ? "," : "") + std::string(R"({"path":"file)") + std::to_string(i) +
                  R"(","size":)" + std::to_string(i) + "}";
    server.reply(200, answer + "]}");
    std::vector<listed_entry> entries;
    ASSERT_EQ(list_entries("key", nullptr, entries), FERNCOVE_OK);
    // Stops the test if entries are missing, because index 4999 is read next.
    ASSERT_EQ(entries.size(), 5000u);
    EXPECT_EQ(entries[4999].path, "file4999");
    EXPECT_EQ(entries[4999].size, 4999u);
}

// No seconds means that the text must be refused. An optional is needed because -1 is a real
// result, one second before 1970.
struct time_case {
    const char *text;
    std::optional<std::int64_t> seconds;
};

void PrintTo(const time_case &c, std::ostream *out) {
    *out << '"' << c.text << '"';
}

// The cases get no names of their own, so gtest numbers them; PrintTo shows the text in a failure
// message.
class ServiceTime : public ::testing::TestWithParam<time_case> {};

TEST_P(ServiceTime, ReadsTheServiceFormOnly) {
    EXPECT_EQ(service_time_seconds(GetParam().text), GetParam().seconds);
}

// The offset is subtracted to reach UTC: 12:20:30 +0200 and 05:50:30 -0430 are both 10:20:30. The
// year 2100 is not a leap year, so its 29 February is refused and 1 March follows the 28th. The
// weekday must be a real abbreviation, hence no "Tus", but it need not fit the date: 1 March 2100
// is a Monday and is accepted as "Wed". Second 60, a day of one digit, a missing comma, a trailing
// space and a missing zone are refused too.
INSTANTIATE_TEST_SUITE_P(
    Texts, ServiceTime,
    ::testing::Values(time_case{"Tue, 04 Jun 2024 10:20:30 -0000", june_4th},
                      time_case{"Tue, 04 Jun 2024 10:20:30 GMT", june_4th},
                      time_case{"Tue, 04 Jun 2024 12:20:30 +0200", june_4th},
                      time_case{"Tue, 04 Jun 2024 05:50:30 -0430", june_4th},
                      time_case{"Thu, 01 Jan 1970 00:00:00 +0000", 0},
                      time_case{"Wed, 31 Dec 1969 23:59:59 +0000", -1},
                      time_case{"Thu, 29 Feb 2024 00:00:00 +0000", 1709164800},
                      time_case{"Wed, 01 Mar 2100 00:00:00 +0000", 4107542400},
                      time_case{"Thu, 29 Feb 2100 00:00:00 +0000", std::nullopt},
                      time_case{"Mon, 31 Apr 2024 00:00:00 +0000", std::nullopt},
                      time_case{"Mon, 00 Apr 2024 00:00:00 +0000", std::nullopt},
                      time_case{"Tue, 04 Jun 2024 24:00:00 +0000", std::nullopt},
                      time_case{"Tue, 04 Jun 2024 10:60:00 +0000", std::nullopt},
                      time_case{"Tue, 04 Jun 2024 10:20:60 +0000", std::nullopt},
                      time_case{"Tue, 04 Jun 2024 10:20:30 +2400", std::nullopt},
                      time_case{"Tue, 04 Jun 2024 10:20:30 -0000 ", std::nullopt},
                      time_case{"Tue, 4 Jun 2024 10:20:30 -0000", std::nullopt},
                      time_case{"Tue 04 Jun 2024 10:20:30 -0000", std::nullopt},
                      time_case{"Tus, 04 Jun 2024 10:20:30 -0000", std::nullopt},
                      time_case{"Tue, 04 June 2024 10:20:30 -0000", std::nullopt},
                      time_case{"Tue, 04 Jun 2024 10:20:30", std::nullopt},
                      time_case{"Tue, 04 Jun 2024 10:20:30 UTC", std::nullopt},
                      time_case{"2024-06-04T10:20:30Z", std::nullopt},
                      time_case{"", std::nullopt}));

} // namespace
