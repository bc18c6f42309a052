#include "range_headers.hpp"

namespace ferncove_emulator {

bool is_range_header(std::string_view line) {
    constexpr std::string_view name = "range:";
    if (line.size() < name.size())
        return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = line[i];
        if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != name[i])
            return false;
    }
    return true;
}

void drop_ranges(std::string &buffer, size_t line_end, size_t head_end) {
    std::string kept;
    size_t at = line_end + 1;
    bool any = false;
    while (at < head_end) {
        size_t next = buffer.find('\n', at);
        next = next == std::string::npos || next >= head_end ? head_end : next + 1;
        if (is_range_header(std::string_view(buffer).substr(at, next - at)))
            any = true;
        else
            kept.append(buffer, at, next - at);
        at = next;
    }
    if (any)
        buffer.replace(line_end + 1, head_end - line_end - 1, kept);
}

} // namespace ferncove_emulator
