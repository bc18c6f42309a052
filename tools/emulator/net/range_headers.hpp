// Header lines taken out of a request's head before httplib sees it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ferncove_emulator {

// Whether the header line is a Range header, whatever the case of its name.
bool is_range_header(std::string_view line);
// Whether the header line is an Expect header, whatever the case of its name.
bool is_expect_header(std::string_view line);

// The head without its Range and Expect headers. No answer here is ever
// partial, as httplib's own handling of ranges cuts answers wrongly, so a
// request for part of a file gets the whole of it (200). "100 Continue" is
// the front door's to send, once the head has been accepted, and httplib
// must not send another. `line_end` is the end of the request line,
// `head_end` that of the head, in `buffer`; answers the new end of the head.
size_t drop_set_aside_headers(std::string &buffer, size_t line_end, size_t head_end);

} // namespace ferncove_emulator
