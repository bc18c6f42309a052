// What info and list print, as plain lines and as JSON.
#include "base/json_output.hpp"
#include "output/printed_records.hpp"

#include <gtest/gtest.h>

using namespace ferncove_cli;

namespace {

// Compares the complete text that the printing functions return for site details, path lists and
// entry listings with literal expectations, in plain and JSON form. The tests fill the library's
// structures by hand, so no request is made. Two builders supply the listing entries: the file
// entry starts as a folder entry and then replaces the mark and adds a size and hash. Tests leave
// members unset to show how absent values print, and put control bytes into names to show how
// those are quoted.
TEST(PrintedRecords, InfoAsJsonKeepsNullsAndOrder) {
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

TEST(PrintedRecords, InfoAsPlainTextShowsDashesForMissingTexts) {
    ferncove::site_info info;
    info.sitename = "fern";
    info.hits = 42;
    info.tags = {"a", std::nullopt};
    // Labels are padded to 14 characters, the length of "last updated: ", so the values line up.
    // An absent tag becomes a dash inside the joined list.
    EXPECT_EQ(info_plain(info), (std::vector<std::string>{
                                    "site:         fern", "domain:       -", "hits:         42",
                                    "created:      -", "last updated: -", "tags:         a, -"}));
}

TEST(PrintedRecords, InfoAsPlainTextQuotesEveryFieldHoldingAControl) {
    ferncove::site_info info;
    info.sitename = "a\x1b]0;pwned\x07";
    info.domain = "d\nx";
    // The literal is split because a hex escape takes all the hex digits that follow: joined, the
    // 2 would be read as part of \x9B2. The bytes C2 9B are the UTF-8 form of U+009B, a control
    // character outside ASCII, and must be quoted too.
    info.created_at = "\xC2\x9B"
                      "2J";
    info.last_updated = "\x7F";
    info.tags = {"t\rag", "plain"};
    // Tags are quoted one at a time, so only the one holding a carriage return gains quotes. Unset
    // hits print as 0, not as a dash.
    EXPECT_EQ(
        info_plain(info),
        (std::vector<std::string>{"site:         \"a\\033]0;pwned\\a\"", "domain:       \"d\\nx\"",
                                  "hits:         0", "created:      \"\\302\\2332J\"",
                                  "last updated: \"\\177\"", "tags:         \"t\\rag\", plain"}));
}

TEST(PrintedRecords, PathsPlainLeavesOutEntriesWithoutAPath) {
    const std::vector<std::optional<std::string>> paths = {"index.html", std::nullopt, "a b/c"};
    EXPECT_EQ(paths_plain(paths), (std::vector<std::string>{"index.html", "a b/c"}));
    EXPECT_EQ(paths_plain({"a\nb", "\x1b[2J"}),
              (std::vector<std::string>{"\"a\\nb\"", "\"\\033[2J\""}));
    // JSON keeps the entry without a path as null, so positions still match the listing, where the
    // plain form drops it.
    EXPECT_EQ(paths_json(paths), "[\n  \"index.html\",\n  null,\n  \"a b/c\"\n]\n");
    EXPECT_EQ(paths_json({}), "[]\n");
}

using ferncove::internal::listed_entry;

listed_entry folder_entry(std::string path) {
    listed_entry entry;
    entry.path = std::move(path);
    entry.is_directory = true;
    entry.updated_at = "Tue, 04 Jun 2024 10:20:30 -0000";
    // These seconds are the same moment as the text above. The long listing takes its time from
    // the seconds, the JSON from the text.
    entry.updated_at_seconds = 1717496430;
    return entry;
}

listed_entry file_entry(std::string path, std::uint64_t size) {
    listed_entry entry = folder_entry(std::move(path));
    entry.is_directory = false;
    entry.size = size;
    entry.sha1_hash = "0123456789abcdef0123456789abcdef01234567";
    return entry;
}

// As ls -l: the mark, the sizes right-aligned to the widest, the time in
// UTC, the path; what the service did not give is "-" (the mark "?").
TEST(PrintedRecords, EntriesLongAsLsShowsThem) {
    // Only the path and a time text are set here, so the mark prints as "?" and both size and time
    // as "-".
    listed_entry bare;
    bare.path = "bare";
    bare.updated_at = "yesterday"; // not the service's form: no time shown
    listed_entry pathless = file_entry("x", 1);
    pathless.path.reset();
    const std::vector<listed_entry> entries = {folder_entry("_downloads"),
                                               file_entry("_downloads/a.zip", 3000),
                                               file_entry("index.html", 10), bare, pathless};
    // Five entries give four rows, since the one without a path is left out. The size column is as
    // wide as its widest value: 4 for "3000" here, 7 for "2.9 KiB" below (3000 / 1024 is 2.93).
    EXPECT_EQ(entries_long(entries, size_units::bytes),
              (std::vector<std::string>{
                  "d     -  2024-06-04 10:20:30  _downloads",
                  "-  3000  2024-06-04 10:20:30  _downloads/a.zip",
                  "-    10  2024-06-04 10:20:30  index.html",
                  "?     -  -                    bare",
              }));
    EXPECT_EQ(entries_long(entries, size_units::human),
              (std::vector<std::string>{
                  "d        -  2024-06-04 10:20:30  _downloads",
                  "-  2.9 KiB  2024-06-04 10:20:30  _downloads/a.zip",
                  "-     10 B  2024-06-04 10:20:30  index.html",
                  "?        -  -                    bare",
              }));
    EXPECT_TRUE(entries_long({}, size_units::bytes).empty());
}

TEST(PrintedRecords, EntriesLongQuotesNamesAndShowsTimesBeforeTheEpoch) {
    listed_entry old = file_entry("two\nlines\x1b[2J", 0);
    // One second before the epoch must give the last second of 1969, so the division into days has
    // to round down for negative values.
    old.updated_at_seconds = -1;
    EXPECT_EQ(entries_long({old}, size_units::bytes),
              (std::vector<std::string>{"-  0  1969-12-31 23:59:59  \"two\\nlines\\033[2J\""}));
}

// Every member the service gave, and only those; "path" always.
TEST(PrintedRecords, EntriesJsonCarriesTheMembersGiven) {
    listed_entry pathless;
    // Zero is a size that was given, so it must be printed; only an unset size leaves the member
    // out.
    pathless.size = 0;
    // The shifted constant is 9223372036854775807, the largest signed 64-bit value, which has to
    // come through without loss or sign change.
    EXPECT_EQ(
        entries_json({folder_entry("d"), file_entry("f", 18446744073709551615u >> 1), pathless}),
        "[\n"
        "  {\n"
        "    \"path\": \"d\",\n"
        "    \"is_directory\": true,\n"
        "    \"updated_at\": \"Tue, 04 Jun 2024 10:20:30 -0000\"\n"
        "  },\n"
        "  {\n"
        "    \"path\": \"f\",\n"
        "    \"size\": 9223372036854775807,\n"
        "    \"sha1_hash\": \"0123456789abcdef0123456789abcdef01234567\",\n"
        "    \"is_directory\": false,\n"
        "    \"updated_at\": \"Tue, 04 Jun 2024 10:20:30 -0000\"\n"
        "  },\n"
        "  {\n"
        "    \"path\": null,\n"
        "    \"size\": 0\n"
        "  }\n"
        "]\n");
    EXPECT_EQ(entries_json({}), "[]\n");
}

TEST(PrintedRecords, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    // The length is given so that exactly four bytes are taken. FF never occurs in UTF-8 and C3
    // begins a two-byte character that is cut off here; each turns into one U+FFFD. The literal is
    // split because b is a hex digit and would join the escape before it.
    const json_ptr value = json_text(std::string("a\xFF"
                                                 "b\xC3",
                                                 4));
    ASSERT_TRUE(value);
    EXPECT_STREQ(json_string_value(value.get()), "a\xEF\xBF\xBD"
                                                 "b\xEF\xBF\xBD");
}

} // namespace
