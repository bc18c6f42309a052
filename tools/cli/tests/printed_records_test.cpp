// What info and list print, as plain lines and as JSON.
#include "json_output.hpp"
#include "printed_records.hpp"

#include <gtest/gtest.h>

using namespace ferncove_cli;

namespace {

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
    EXPECT_EQ(info_plain(info), (std::vector<std::string>{
                                    "site:         fern", "domain:       -", "hits:         42",
                                    "created:      -", "last updated: -", "tags:         a, -"}));
}

TEST(PrintedRecords, InfoAsPlainTextQuotesEveryFieldHoldingAControl) {
    ferncove::site_info info;
    info.sitename = "a\x1b]0;pwned\x07";
    info.domain = "d\nx";
    info.created_at = "\xC2\x9B"
                      "2J";
    info.last_updated = "\x7F";
    info.tags = {"t\rag", "plain"};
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
    EXPECT_EQ(paths_json(paths), "[\n  \"index.html\",\n  null,\n  \"a b/c\"\n]\n");
    EXPECT_EQ(paths_json({}), "[]\n");
}

TEST(PrintedRecords, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    const json_ptr value = json_text(std::string("a\xFF"
                                                 "b\xC3",
                                                 4));
    ASSERT_TRUE(value);
    EXPECT_STREQ(json_string_value(value.get()), "a\xEF\xBF\xBD"
                                                 "b\xEF\xBF\xBD");
}

} // namespace
