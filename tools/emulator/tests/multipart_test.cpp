// The splitting of a multipart form into parts, fed in pieces of every
// size, so that a boundary, a header line or the end of the form falls
// across two reads at every place it can.
#include "http/multipart.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ferncove_emulator::form_error;
using ferncove_emulator::form_part_head;
using ferncove_emulator::multipart_boundary;
using ferncove_emulator::multipart_splitter;

// The defaulted comparison lets a test check whole lists of parts with one EXPECT_EQ.
struct seen_part {
    std::string name, filename, content_type, content;
    bool operator==(const seen_part &) const = default;
};

// Both flags stay false for a form that merely stops early; refused is set only when feed throws
// form_error.
struct outcome {
    std::vector<seen_part> parts;
    bool complete = false;
    bool refused = false;
};

// The body fed `piece` bytes at a time (0: whole).
outcome split(const std::string &body, size_t piece, const std::string &boundary = "XyZ") {
    outcome result;
    // The first callback opens a new part and the second appends to the last one opened, so the
    // result is right only if each head is reported before its content. Both write to result by
    // reference, which is why it is declared ahead of the splitter.
    multipart_splitter splitter(
        boundary,
        [&](const form_part_head &head) {
            result.parts.push_back({head.name, head.filename, head.content_type, {}});
        },
        [&](std::string_view bytes) {
            ASSERT_FALSE(result.parts.empty());
            // Content may come in any number of pieces but never as an empty one, so an empty part
            // shows up as a head with no call here.
            ASSERT_FALSE(bytes.empty());
            result.parts.back().content.append(bytes);
        });
    try {
        // An empty body makes the step 0 when fed whole, which is harmless because the loop below
        // then never runs and feed is not called.
        const size_t step = piece == 0 ? body.size() : piece;
        for (size_t at = 0; at < body.size(); at += step)
            splitter.feed(std::string_view(body).substr(at, step));
    } catch (const form_error &) {
        result.refused = true;
    }
    // Read after a refusal too, so the broken forms also check that a splitter that has thrown
    // does not report itself complete.
    result.complete = splitter.complete();
    return result;
}

// The closing line end belongs to the delimiter that follows, not to the content, so parts and the
// closing line can simply be joined. The boundary written here must match the default one of
// split.
std::string part(const std::string &name, const std::string &content) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + name +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
}

// A piece of 1 cuts at every place. The full delimiter, line end, two dashes and XyZ, is 7 bytes,
// so 6, 7 and 8 fall just around its length.
const size_t pieces[] = {0, 1, 2, 3, 5, 6, 7, 8, 13, 64};

TEST(multipart, PartsComeWholeHoweverTheBodyIsCut) {
    const std::string close = "--XyZ--\r\n";
    struct form_case {
        const char *what;
        std::string body;
        std::vector<std::string> contents; // of parts "f0", "f1", ...
    };
    // The length is given because the first byte is a zero, at which a plain C string would end.
    // The last byte is a carriage return, so the content runs into the delimiter as two in a row
    // and the match has to start again at the second.
    const std::string binary("\0\r\n\xff-\r", 6);
    const form_case cases[] = {
        {"two parts", part("f0", "first") + part("f1", "second") + close, {"first", "second"}},
        {"an empty part", part("f0", "") + part("f1", "x") + close, {"", "x"}},
        {"binary bytes", part("f0", binary) + close, {binary}},
        // Near-boundaries inside the content: each is content, not an end.
        {"delimiter cut short", part("f0", "a\r\n--Xy") + close, {"a\r\n--Xy"}},
        {"dashes without a line end", part("f0", "--XyZ--XyZ") + close, {"--XyZ--XyZ"}},
        {"line end, one dash", part("f0", "\r\n-XyZ") + close, {"\r\n-XyZ"}},
        {"partial then whole", part("f0", "\r\n--X\r\n--Xy") + close, {"\r\n--X\r\n--Xy"}},
        {"a line end before the end", part("f0", "text\r\n\r\n") + close, {"text\r\n\r\n"}},
        {"preamble and epilogue",
         "ignored --XyZ no\r\n" + part("f0", "p") + close + "after",
         {"p"}},
    };
    for (const auto &c : cases) {
        for (const size_t piece : pieces) {
            SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
            const outcome got = split(c.body, piece);
            EXPECT_TRUE(got.complete);
            EXPECT_FALSE(got.refused);
            std::vector<seen_part> expected;
            // Part i must be named "f" and its index, because the expected name and filename are
            // rebuilt from the position alone.
            for (size_t i = 0; i < c.contents.size(); ++i) {
                const std::string name = "f" + std::to_string(i);
                expected.push_back({name, name, "application/octet-stream", c.contents[i]});
            }
            EXPECT_EQ(got.parts, expected);
        }
    }
}

TEST(multipart, FormsThatEndTooSoonOrBreakTheRulesAreNotComplete) {
    const std::string two = part("f0", "first") + part("f1", "second") + "--XyZ--\r\n";
    struct broken_case {
        const char *what;
        std::string body;
        bool refused; // at once; otherwise only incomplete at the end
    };
    // The cuts are taken from the sound form: three bytes past the start of "second" leaves "sec",
    // and dropping the last four bytes removes the final dashes with their line end. In the
    // overlong lines "X-Long: " adds 8 bytes to a value already as long as the bound; the unended
    // one must be refused without waiting for a line end.
    const broken_case cases[] = {
        {"cut in a part's content", two.substr(0, two.find("second") + 3), false},
        {"cut in a part's head", two.substr(0, two.find("f1") + 1), false},
        {"cut before the last dashes", two.substr(0, two.size() - 4), false},
        {"cut in the closing line end", two.substr(0, two.size() - 1), false},
        {"no opening line", "Content-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--XyZ--\r\n",
         false},
        {"only the closing line", "--XyZ--\r\n", false},
        {"nothing", "", false},
        {"something else after a boundary", part("f0", "x") + "--XyZ!!\r\n", true},
        {"a head line over the bound",
         "--XyZ\r\nX-Long: " + std::string(multipart_splitter::header_line_bytes, 'h') + "\r\n\r\n",
         true},
        {"a head line over the bound, unended",
         "--XyZ\r\nX-Long: " + std::string(multipart_splitter::header_line_bytes, 'h'), true},
    };
    for (const auto &c : cases) {
        for (const size_t piece : pieces) {
            SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
            const outcome got = split(c.body, piece);
            EXPECT_FALSE(got.complete);
            // The verdict has to be the same for every piece size, so a refusal may not depend on
            // how the bytes arrived.
            EXPECT_EQ(got.refused, c.refused);
        }
    }
}

TEST(multipart, PartHeadsAreReadAsHttplibReadsThem) {
    struct head_case {
        std::string lines;
        seen_part expected;
    };
    // Header names match in any case, and blanks around a value are dropped. An extended filename*
    // leaves the plain filename standing. A part with no usable head is still reported, with empty
    // fields.
    const head_case cases[] = {
        {"Content-Disposition: form-data; name=\"a/b.txt\"\r\n", {"a/b.txt", "", "", "x"}},
        {"content-disposition:form-data;name=\"n\";filename=\"f\"  \r\n", {"n", "f", "", "x"}},
        {"Content-Disposition: form-data; name=\"n\"; filename=\"f\"; filename*=UTF-8''g\r\n",
         {"n", "f", "", "x"}},
        // A quote in the name: the shortest name after which the line fits.
        {"Content-Disposition: form-data; name=\"a\"b\"\r\n", {"a\"b", "", "", "x"}},
        {"CONTENT-TYPE: \t text/html \t\r\nContent-Disposition: form-data; name=\"n\"\r\n",
         {"n", "", "text/html", "x"}},
        // Lines of another shape, or other headers, are no part of the head.
        {"Content-Disposition: attachment; name=\"n\"\r\nX-Other: y\r\n", {"", "", "", "x"}},
        {"", {"", "", "", "x"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lines);
        // With no header lines the blank line follows the boundary directly.
        const outcome got = split("--XyZ\r\n" + c.lines + "\r\nx\r\n--XyZ--\r\n", 0);
        ASSERT_TRUE(got.complete);
        // Fatal, since the next line indexes the first part.
        ASSERT_EQ(got.parts.size(), 1u);
        EXPECT_EQ(got.parts[0], c.expected);
    }
}

TEST(multipart, BoundaryComesFromTheContentType) {
    EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=abc"), "abc");
    // The quotes are taken off, and a space inside them is kept.
    EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=\"a b\""), "a b");
    EXPECT_EQ(multipart_boundary("multipart/form-data"), std::nullopt);
    // An empty boundary, quoted or not, counts as none at all.
    EXPECT_EQ(multipart_boundary("multipart/form-data; boundary="), std::nullopt);
    EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=\"\""), std::nullopt);
}

} // namespace
