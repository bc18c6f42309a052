/*
 * Takes Range and Expect lines out of a request head in place. The lines between the request line
 * and head_end are tested one by one, the others are gathered in order, and the gathered text
 * replaces the old header block.
 */
#include "range_headers.hpp"

namespace ferncove_emulator {
namespace {

// `name` in lower case, with its colon.
bool is_header(std::string_view line, std::string_view name) {
    if (line.size() < name.size())
        return false;
    // Only the line's letters are lowered, so a capital in `name` would never match.
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = line[i];
        if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != name[i])
            return false;
    }
    return true;
}

} // namespace

bool is_range_header(std::string_view line) {
    return is_header(line, "range:");
}

bool is_expect_header(std::string_view line) {
    return is_header(line, "expect:");
}

size_t drop_set_aside_headers(std::string &buffer, size_t line_end, size_t head_end) {
    std::string kept;
    size_t at = line_end + 1;
    bool any = false;
    while (at < head_end) {
        size_t next = buffer.find('\n', at);
        next = next == std::string::npos || next >= head_end ? head_end : next + 1;
        const std::string_view line = std::string_view(buffer).substr(at, next - at);
        if (is_range_header(line) || is_expect_header(line))
            any = true;
        else
            kept.append(buffer, at, next - at);
        at = next;
    }
    if (!any)
        return head_end;
    // For "GET /a HTTP/1.1", "Range: bytes=0-3" and a blank line, all ending in CR LF, line_end is
    // 16 and head_end 37; two bytes are kept and the answer is 19.
    buffer.replace(line_end + 1, head_end - line_end - 1, kept);
    return line_end + 1 + kept.size();
}

} // namespace ferncove_emulator
