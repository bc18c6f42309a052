// Texts on their way to a terminal: what is quoted, how, and what is left
// as it is. (The UTF-8 checks behind it are tested with the shared text
// code, in common/tests.)
#include "base/terminal_text.hpp"
#include "text.hpp"

#include <gtest/gtest.h>

#include <sstream>

using namespace ferncove_cli;

namespace {

TEST(Shown, QuotesTextsHoldingControlsAndLeavesOthers) {
    // One bad byte or control puts the whole text in quotes. Quote marks and backslashes alone do
    // not, but once the text is quoted they are escaped too. Controls use a short escape where
    // there is one, such as \n or \a, and otherwise three octal digits for each byte. Valid
    // letters such as é stay raw even inside quotes, while U+0085 is valid UTF-8 and still becomes
    // \302\205.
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

// The UTF-8 of one code point.
std::string utf8(char32_t code) {
    std::string out;
    ferncove_support::append_utf8(out, code);
    return out;
}

TEST(Shown, FormatControlsAndSeparatorsAreQuotedAsCodePoints) {
    // Each end of each range, then neighbours that stay as they are.
    const std::vector<std::pair<char32_t, std::string>> quoted = {
        {0xAD, "\\u00AD"},        {0x600, "\\u0600"},       {0x605, "\\u0605"},
        {0x61C, "\\u061C"},       {0x6DD, "\\u06DD"},       {0x70F, "\\u070F"},
        {0x890, "\\u0890"},       {0x891, "\\u0891"},       {0x8E2, "\\u08E2"},
        {0x180E, "\\u180E"},      {0x200B, "\\u200B"},      {0x200F, "\\u200F"},
        {0x2028, "\\u2028"},      {0x2029, "\\u2029"},      {0x202A, "\\u202A"},
        {0x202E, "\\u202E"},      {0x2060, "\\u2060"},      {0x2064, "\\u2064"},
        {0x2066, "\\u2066"},      {0x206F, "\\u206F"},      {0xFEFF, "\\uFEFF"},
        {0xFFF9, "\\uFFF9"},      {0xFFFB, "\\uFFFB"},      {0x110BD, "\\U000110BD"},
        {0x110CD, "\\U000110CD"}, {0x13430, "\\U00013430"}, {0x13438, "\\U00013438"},
        {0x1BCA0, "\\U0001BCA0"}, {0x1BCA3, "\\U0001BCA3"}, {0x1D173, "\\U0001D173"},
        {0x1D17A, "\\U0001D17A"}, {0xE0001, "\\U000E0001"}, {0xE0020, "\\U000E0020"},
        {0xE007F, "\\U000E007F"},
    };
    for (const auto &[code, escape] : quoted)
        EXPECT_EQ(shown("a" + utf8(code) + "b"), "\"a" + escape + "b\"") << escape;
    // Some of these lie in gaps between quoted ranges: U+2065 stays raw between U+2064 and U+2066.
    const std::vector<char32_t> raw = {
        0xAC,    0xAE,    0x5FF,   0x606,   0x61B,   0x61D,   0x6DC,   0x6DE,   0x70E,
        0x710,   0x88F,   0x892,   0x8E1,   0x8E3,   0x180D,  0x180F,  0x200A,  0x2010,
        0x2027,  0x202F,  0x205F,  0x2065,  0x2070,  0xFEFE,  0xFF00,  0xFFF8,  0xFFFC,
        0x110BC, 0x110BE, 0x1342F, 0x13439, 0x1D172, 0x1D17B, 0xE0000, 0xE0002, 0xE0080,
        0x1F600, // an emoji
        0x4E2D,  // CJK
        0x301,   // a combining accent
    };
    for (const char32_t code : raw) {
        const std::string text = "a" + utf8(code) + "b";
        EXPECT_EQ(shown(text), text) << std::hex << static_cast<unsigned>(code);
    }
}

TEST(Shown, AReorderedNameShowsInItsOrder) {
    // U+202E makes a terminal draw what follows from right to left, so the raw name would look
    // like rtlexe.html.
    EXPECT_EQ(shown("rtl\xE2\x80\xAElmth.exe"), "\"rtl\\u202Elmth.exe\"");
    // The kinds of escape can meet in one text: U+202E by code point, U+0085 and a lone 0xFF byte
    // by byte in octal.
    EXPECT_EQ(shown("\xE2\x80\xAE\"\\\n\xC2\x85\xFF"), "\"\\u202E\\\"\\\\\\n\\302\\205\\377\"");
}

// Unlike shown(), this adds quotes even to plain or empty text and escapes valid letters by byte,
// so the two spellings of é, \303\251 and e\314\201, can be told apart.
TEST(ShownBytes, QuotesEveryByteOutsidePrintableAscii) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"caf\xC3\xA9.html", "\"caf\\303\\251.html\""},
        {"cafe\xCC\x81.html", "\"cafe\\314\\201.html\""},
        {"plain", "\"plain\""},
        {"", "\"\""},
        {"q\"b\\\n\x7F\xFF", "\"q\\\"b\\\\\\n\\177\\377\""},
    };
    for (const auto &[text, expected] : cases)
        EXPECT_EQ(shown_bytes(text), expected) << expected;
}

TEST(LookAlikes, NamesEqualOnceNormalisedButNotInBytes) {
    using names = std::vector<std::string_view>;
    using found = std::set<std::string, std::less<>>;
    // The same visible name in two spellings: é as the single U+00E9, then e followed by the
    // combining accent U+0301.
    const std::string nfc = "caf\xC3\xA9.html";
    const std::string nfd = "cafe\xCC\x81.html";
    EXPECT_EQ(look_alikes(names{nfc, "index.html", nfd}), (found{nfc, nfd}));
    EXPECT_EQ(look_alikes(names{nfc, nfc, "index.html", "index.html"}), found{})
        << "a name given twice is not a look-alike of itself";
    EXPECT_EQ(look_alikes(names{nfc, "cafe.html", "caf\xC3\xA8.html"}), found{})
        << "different letters";
    // The result is a set of spellings, so the repeated one is in it once.
    EXPECT_EQ(look_alikes(names{nfd, nfc, nfd}), (found{nfc, nfd}));
    // Angstrom sign U+212B, A with ring U+00C5, A + combining ring.
    EXPECT_EQ(look_alikes(names{"\xE2\x84\xAB", "\xC3\x85", "A\xCC\x8A"}),
              (found{"\xE2\x84\xAB", "\xC3\x85", "A\xCC\x8A"}));
    // Bytes outside UTF-8 are compared as they are, the rest normalised.
    EXPECT_EQ(look_alikes(names{nfc + "\xFF", nfd + "\xFF", nfc + "\xFE"}),
              (found{nfc + "\xFF", nfd + "\xFF"}));
    // A lone 0xC3 is the first byte of é in UTF-8, yet it must not count as a look-alike of the
    // whole letter.
    EXPECT_EQ(look_alikes(names{"\xFF", "\xFE", "\xC3", "\xC3\xA9"}), found{});
    EXPECT_EQ(look_alikes(names{}), found{});
}

TEST(Shown, CutTextsStopBeforeAWholeCharacter) {
    EXPECT_EQ(shown_cut("abcdef", 3), "abc...");
    EXPECT_EQ(shown_cut("abc", 3), "abc");
    // The limit counts bytes of the source text. U+0085 takes bytes 2 and 3, so a limit of 2 would
    // split it; it is dropped whole, and what remains needs no quotes.
    EXPECT_EQ(shown_cut("a\xC2\x85z", 2), "a...");
    // The newline counts as one byte, not as its two-character escape, and the dots go after the
    // closing quote.
    EXPECT_EQ(shown_cut("a\nbcd", 3), "\"a\\nb\"...");
}

TEST(WriteLine, NoControlByteReachesTheStream) {
    std::ostringstream out;
    write_line(out, "plain line");
    // One control quotes the whole line, prefix included; the newline that ends the line is
    // written outside the quotes.
    write_line(out, "ferncove: skipped a\x1b[2Jb");
    EXPECT_EQ(out.str(), "plain line\n\"ferncove: skipped a\\033[2Jb\"\n");
}

} // namespace
