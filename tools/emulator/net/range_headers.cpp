/*
 * Removes Range and Expect lines from a request head inside a buffer. drop_set_aside_headers()
 * collects the lines to keep in a new string and swaps it in, so bytes beyond the head are only
 * shifted.
 */
#include "net/range_headers.hpp"

#include "net/request_framing.hpp"

namespace ferncove_emulator {
namespace {

// The line starts with `name` (with its colon), in any case.
bool is_header(std::string_view line, std::string_view name) {
    // substr() clamps, so a line shorter than the name differs in size and does not match.
    return equal_ignoring_case(line.substr(0, name.size()), name);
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
        // A line with no newline before head_end is cut there, which keeps the body out of the
        // scan.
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
    buffer.replace(line_end + 1, head_end - line_end - 1, kept);
    return line_end + 1 + kept.size();
}

} // namespace ferncove_emulator
