// The shared text code: which texts are well-formed UTF-8, what a broken one
// becomes, and the two escapes of texts from outside.
#include "text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using ferncove_support::escaped_bytes;
using ferncove_support::hex_escaped;
using ferncove_support::is_valid_utf8;
using ferncove_support::valid_utf8;

std::string traced(const std::string &text) {
    return hex_escaped(text, escaped_bytes::all_but_printable_ascii);
}

TEST(Utf8, AcceptsWellFormedTextsOnly) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {"plain", true},
        {"caf\xC3\xA9", true},
        {"\xE2\x82\xAC", true},     // U+20AC
        {"\xF0\x9F\x8C\xBF", true}, // above U+FFFF
        {"\xEF\xBF\xBF", true},     // U+FFFF
        {"caf\xC3\xA9 \xE2\x98\x83 \xF0\x9F\x8C\xBF", true},
        {"\xF4\x8F\xBF\xBF", true},        // U+10FFFF
        {"\xFF", false},                   // never a lead byte
        {"\xC3", false},                   // cut short
        {"\xC0\xAF", false},               // overlong '/'
        {"\xC1\xBF", false},               // overlong
        {"\xE0\x80\xAF", false},           // overlong '/'
        {"\xF0\x80\x80\xAF", false},       // overlong '/'
        {"\xED\xA0\x80", false},           // a surrogate
        {"\xF4\x90\x80\x80", false},       // above U+10FFFF
        {"\xF5\x80\x80\x80", false},       // a lead byte above U+10FFFF
        {"\x80", false},                   // a lone continuation byte
        {"a\xE2\x82", false},              // cut short at the end
        {"ok\xC3\xA9then\xE2\x98", false}, // cut short at the end
    };
    for (const auto &[text, valid] : cases)
        EXPECT_EQ(is_valid_utf8(text), valid) << traced(text);
    EXPECT_EQ(valid_utf8("a\xFF"
                         "b\xC0\xAF"),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(HexEscaped, EachRuleEscapesItsBytesOnly) {
    struct case_ {
        std::string text;
        escaped_bytes which;
        std::string expected;
    };
    const std::vector<case_> cases = {
        // Names keep their characters; controls and broken bytes are escaped.
        {"caf\xC3\xA9 ok", escaped_bytes::controls_and_broken_utf8, "caf\xC3\xA9 ok"},
        {std::string("a\0b", 3), escaped_bytes::controls_and_broken_utf8, "a\\x00b"},
        {"bad\xFF\x1B[2J\x7F", escaped_bytes::controls_and_broken_utf8, "bad\\xFF\\x1B[2J\\x7F"},
        {"\xE2\x82", escaped_bytes::controls_and_broken_utf8, "\\xE2\\x82"},
        {"a\\b", escaped_bytes::controls_and_broken_utf8, "a\\b"},
        // A request's bytes: everything outside printable ASCII, and '\'.
        {"caf\xC3\xA9 ok", escaped_bytes::all_but_printable_ascii, "caf\\xc3\\xa9 ok"},
        {std::string("/index.html\0.png", 16), escaped_bytes::all_but_printable_ascii,
         "/index.html\\x00.png"},
        {"bad\xFF\x1B[2J\x7F", escaped_bytes::all_but_printable_ascii, "bad\\xff\\x1b[2J\\x7f"},
        {"a\\x41", escaped_bytes::all_but_printable_ascii, "a\\x5cx41"},
    };
    for (const case_ &c : cases)
        EXPECT_EQ(hex_escaped(c.text, c.which), c.expected) << traced(c.text);
}

} // namespace
