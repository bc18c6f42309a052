/*
 * Cuts a form body into part heads and runs of content with a state machine that can stop after
 * any byte and go on with the next piece. feed() appends to pending_, and run() loops over the
 * unread rest from start_, going from preamble to headers, content and after_boundary, then back
 * to headers or on to done. Header lines fill part_, which goes to the head handler at the empty
 * line. The usual Content-Disposition is read by hand, other shapes by a regex.
 */
#include "http/multipart.hpp"

#include <algorithm>
#include <cstring>
#include <regex>
#include <utility>

namespace ferncove_emulator {
namespace {

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `text` starts with `prefix` (lower case), in any case.
bool starts_with_any_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(),
                                                      [](char a, char b) { return a == lower(b); });
}

// The same characters that \s matches in the fallback regex, so both ways of reading a line skip
// the same space.
bool is_regex_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void skip_regex_space(std::string_view &text) {
    while (!text.empty() && is_regex_space(text.front()))
        text.remove_prefix(1);
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// A quoted value up to its closing quote, with none of '"', CR or LF in it.
bool plain_quoted(std::string_view &text, std::string &value) {
    // Whichever of the three comes first decides: a CR or LF before the quote leaves the line to
    // the regex.
    const size_t end = text.find_first_of("\"\r\n");
    if (end == std::string_view::npos || text[end] != '"')
        return false;
    value.assign(text.substr(0, end));
    text.remove_prefix(end + 1);
    return true;
}

// The common Content-Disposition line, form-data; name="N"[; filename="F"],
// read without a regex; false when the line has any other shape.
bool plain_disposition(std::string_view line, form_part_head &part) {
    static constexpr std::string_view start = "content-disposition:";
    if (!starts_with_any_case(line, start))
        return false;
    line.remove_prefix(start.size());
    skip_regex_space(line);
    if (!starts_with_any_case(line, "form-data;"))
        return false;
    line.remove_prefix(10);
    skip_regex_space(line);
    if (!starts_with_any_case(line, "name=\""))
        return false;
    line.remove_prefix(6);
    std::string name, filename;
    if (!plain_quoted(line, name))
        return false;
    if (!line.empty() && line.front() == ';') {
        line.remove_prefix(1);
        skip_regex_space(line);
        if (!starts_with_any_case(line, "filename=\""))
            return false;
        line.remove_prefix(10);
        if (!plain_quoted(line, filename))
            return false;
    }
    skip_regex_space(line);
    if (!line.empty())
        return false;
    // The part is written only once the whole line has matched, so a line given up halfway leaves
    // no trace before the regex tries it. Without a filename the empty string is stored, replacing
    // one from an earlier line.
    part.name = std::move(name);
    part.filename = std::move(filename);
    return true;
}

} // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
    const size_t at = content_type.find("boundary=");
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string_view boundary = content_type.substr(at + 9);
    // The size check keeps a lone quote from counting as a pair. Emptiness is tested after the
    // quotes are gone, so that "" is refused too.
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
        boundary = boundary.substr(1, boundary.size() - 2);
    if (boundary.empty())
        return std::nullopt;
    return std::string(boundary);
}

// The CRLF before a later boundary belongs to the delimiter, not to the content. What follows that
// boundary is left out of the search string, because it may be a new part or the end.
multipart_splitter::multipart_splitter(std::string boundary, head_handler head,
                                       content_handler content)
    : opening_("--" + boundary + "\r\n"), delimiter_("\r\n--" + boundary), head_(std::move(head)),
      content_(std::move(content)) {}

void multipart_splitter::feed(std::string_view bytes) {
    if (state_ == state::done)
        return; // the epilogue
    // Only what may still be the start of a boundary or a header line is
    // kept between pieces; it is moved to the front before more is added.
    if (start_ != 0) {
        pending_.erase(0, start_);
        start_ = 0;
    }
    pending_.append(bytes);
    run();
}

void multipart_splitter::run() {
    for (;;) {
        // Taken afresh on each turn, since the last one moved start_. It points into pending_, as
        // do the runs given to content_, so a handler must copy what it wants to keep past the
        // next feed().
        const std::string_view rest = std::string_view(pending_).substr(start_);
        switch (state_) {
        case state::preamble: {
            const void *found =
                ::memmem(rest.data(), rest.size(), opening_.data(), opening_.size());
            if (!found) {
                // Keep what may be the start of the opening line.
                if (rest.size() >= opening_.size())
                    start_ += rest.size() - (opening_.size() - 1);
                return;
            }
            start_ += static_cast<size_t>(static_cast<const char *>(found) - rest.data()) +
                      opening_.size();
            state_ = state::headers;
            part_ = form_part_head();
            break;
        }
        case state::headers: {
            const size_t end = rest.find("\r\n");
            if (end == std::string_view::npos) {
                // Without this limit a line that never ends would make pending_ grow with the
                // body.
                if (rest.size() > header_line_bytes)
                    throw form_error();
                return;
            }
            // A line that arrives together with its end never meets the check above.
            if (end > header_line_bytes)
                throw form_error();
            start_ += end + 2;
            if (end == 0) {
                head_(part_);
                state_ = state::content;
            } else {
                header_line(rest.substr(0, end));
            }
            break;
        }
        case state::content: {
            const void *found =
                ::memmem(rest.data(), rest.size(), delimiter_.data(), delimiter_.size());
            if (!found) {
                // All but what may be the start of the delimiter.
                if (rest.size() >= delimiter_.size()) {
                    // With boundary XY the delimiter has 6 bytes, so 5 are held back: of
                    // "abc\r\n--X" the run "abc" is handed on, and a following "Y" completes the
                    // delimiter.
                    const size_t ready = rest.size() - (delimiter_.size() - 1);
                    content_(rest.substr(0, ready));
                    start_ += ready;
                }
                return;
            }
            const size_t at = static_cast<size_t>(static_cast<const char *>(found) - rest.data());
            // A part with no content gets its head but no run.
            if (at > 0)
                content_(rest.substr(0, at));
            start_ += at + delimiter_.size();
            state_ = state::after_boundary;
            break;
        }
        case state::after_boundary: {
            if (rest.size() < 2)
                return;
            if (rest.substr(0, 2) == "\r\n") {
                start_ += 2;
                state_ = state::headers;
                part_ = form_part_head();
                break;
            }
            // Two bytes can rule out a next part, but the closing "--" counts only with its CRLF,
            // so complete() stays false until all four have come.
            if (rest.size() < 4)
                return;
            if (rest.substr(0, 4) != "--\r\n")
                throw form_error();
            state_ = state::done;
            // This leaves rest dangling, so nothing may read it before the return.
            pending_.clear();
            start_ = 0;
            return;
        }
        case state::done:
            return;
        }
    }
}

// run() ignores the result: other headers are skipped, and a repeated one overwrites the earlier
// value.
bool multipart_splitter::header_line(std::string_view line) {
    static constexpr std::string_view type = "content-type:";
    if (starts_with_any_case(line, type)) {
        part_.content_type = std::string(trimmed(line.substr(type.size())));
        return true;
    }
    if (!starts_with_any_case(line, "content-disposition:"))
        return false;
    // For name="a"b" the plain reader stops at the second quote, finds b left over and gives up;
    // the regex then stretches its group and takes a"b as the name.
    if (plain_disposition(line, part_))
        return true;
    // Any other shape, as httplib matches it; a line that does not match is
    // ignored.
    static const std::regex disposition(
        R"~(^Content-Disposition:\s*form-data;\s*name="(.*?)"(?:;\s*filename="(.*?)")?(?:;\s*filename\*=\S+)?\s*$)~",
        std::regex_constants::icase);
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_match(line.begin(), line.end(), match, disposition))
        return false;
    part_.name = match[1].str();
    // A group that took no part in the match gives an empty string, as the plain reader does for a
    // missing filename.
    part_.filename = match[2].str();
    return true;
}

} // namespace ferncove_emulator
