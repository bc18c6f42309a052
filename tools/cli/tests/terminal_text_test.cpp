// Texts on their way to a terminal: what is quoted, how, and what is left
// as it is; and the UTF-8 checks behind it.
#include "terminal_text.hpp"

#include <gtest/gtest.h>

#include <sstream>

using namespace ferncove_cli;

namespace {

TEST(Shown, QuotesTextsHoldingControlsAndLeavesOthers) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"index.html", "index.html"},
        {"a b/c d & 100%.txt", "a b/c d & 100%.txt"},
        {"caf\xC3\xA9/\xE2\x98\x83.png", "caf\xC3\xA9/\xE2\x98\x83.png"},
        {"back\\slash", "back\\slash"},
        {"say \"hi\".html", "say \"hi\".html"},
        {"not-utf8-\xFF", "\"not-utf8-\\377\""},
        {"cut \xE2\x98 short", "\"cut \\342\\230 short\""},
        {"overlong \xC0\xAF", "\"overlong \\300\\257\""},
        {"surrogate \xED\xA0\x80", "\"surrogate \\355\\240\\200\""},
        {"", ""},
        {"a\nb", "\"a\\nb\""},
        {"\x1b]0;x\a", "\"\\033]0;x\\a\""},
        {"\x1b[2J", "\"\\033[2J\""},
        {"t\tab\r\b\f\v", "\"t\\tab\\r\\b\\f\\v\""},
        {std::string("nul\0byte", 8), "\"nul\\000byte\""},
        {"del\x7F", "\"del\\177\""},
        {"c1 \xC2\x85 and \xC2\x9B", "\"c1 \\302\\205 and \\302\\233\""},
        {"lone \x9B", "\"lone \\233\""},
        {"quote \" and \\ with\n", "\"quote \\\" and \\\\ with\\n\""},
        {"caf\xC3\xA9\n", "\"caf\xC3\xA9\\n\""},
        {"\xC2\xA0no-break", "\xC2\xA0no-break"},
        {"\"plain quotes\"", "\"plain quotes\""},
    };
    for (const auto &[text, expected] : cases)
        EXPECT_EQ(shown(text), expected) << expected;
}

TEST(Shown, CutTextsStopBeforeAWholeCharacter) {
    EXPECT_EQ(shown_cut("abcdef", 3), "abc...");
    EXPECT_EQ(shown_cut("abc", 3), "abc");
    EXPECT_EQ(shown_cut("a\xC2\x85z", 2), "a...");
    EXPECT_EQ(shown_cut("a\nbcd", 3), "\"a\\nb\"...");
}

TEST(WriteLine, NoControlByteReachesTheStream) {
    std::ostringstream out;
    write_line(out, "plain line");
    write_line(out, "ferncove: skipped a\x1b[2Jb");
    EXPECT_EQ(out.str(), "plain line\n\"ferncove: skipped a\\033[2Jb\"\n");
}

TEST(Utf8, AcceptsWellFormedTextsOnly) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"plain", true},
        {"caf\xC3\xA9 \xE2\x98\x83 \xF0\x9F\x8C\xBF", true},
        {"\xF4\x8F\xBF\xBF", true},        // U+10FFFF
        {"\xFF", false},                   // never a lead byte
        {"\xC3", false},                   // cut short
        {"\xC0\xAF", false},               // overlong '/'
        {"\xE0\x80\xAF", false},           // overlong '/'
        {"\xED\xA0\x80", false},           // a surrogate
        {"\xF4\x90\x80\x80", false},       // above U+10FFFF
        {"\x80", false},                   // a lone continuation byte
        {"ok\xC3\xA9then\xE2\x98", false}, // cut short at the end
    };
    for (const auto &[text, valid] : cases)
        EXPECT_EQ(is_valid_utf8(text), valid) << shown(text);
    EXPECT_EQ(valid_utf8("a\xFF"
                         "b\xC0\xAF"),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD\xEF\xBF\xBD");
}

} // namespace
