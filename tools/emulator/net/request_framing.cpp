/*
 * Reads a request head and finds where the body after it ends. read_request_head() splits the
 * request line, collects the headers and has framing_of() choose between no body, a length, chunks
 * or an unclear framing. For chunks, feed() accepts pieces of any size and cycles through size
 * line, data and data end until a zero size leads to the trailer lines; end_line() interprets each
 * finished size or trailer line. Unfinished lines and counts stay in members between calls, so one
 * object follows one body.
 */
#include "net/request_framing.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

namespace ferncove_emulator {
namespace {

// Bounds line_, so a sender that never ends its line cannot make it grow without limit.
constexpr size_t framing_line_bytes = 4096; // a chunk size or trailer line
constexpr size_t trailer_lines = 64;

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    // Lines are cut at the newline, so the carriage return before it is still there and goes here.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

std::optional<uint64_t> decimal_length(std::string_view text) {
    uint64_t value = 0;
    // Nineteen digits always fit in 64 bits, since 9999999999999999999 is below 2^64; twenty might
    // not.
    if (text.empty() || text.size() > 19)
        return std::nullopt;
    const auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Parsing must reach the end of the text, so "12a" and "5, 5" give nothing rather than 12 and
    // 5.
    if (problem != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Every value of the header, in order.
std::vector<std::string> values_of(const httplib::Request &request, const char *name) {
    std::vector<std::string> values;
    const auto [from, to] = request.headers.equal_range(name);
    for (auto at = from; at != to; ++at)
        values.push_back(at->second);
    return values;
}

body_framing framing_of(const httplib::Request &request) {
    const std::vector<std::string> lengths = values_of(request, "Content-Length");
    const std::vector<std::string> codings = values_of(request, "Transfer-Encoding");
    if (!codings.empty()) {
        // Only chunked alone frames a request body; with a length beside
        // it, which one a reader follows would decide where the next
        // request begins.
        if (codings.size() == 1 && lengths.empty() && equal_ignoring_case(codings[0], "chunked"))
            return {body_framing::chunked};
        return {body_framing::unclear};
    }
    if (lengths.empty())
        return {};
    // The first value stands for all: repeats must match it as text, so 5 beside 5 is accepted,
    // while 5 beside 05 is unclear.
    const std::optional<uint64_t> length = decimal_length(lengths[0]);
    if (!length || std::any_of(lengths.begin(), lengths.end(),
                               [&](const std::string &other) { return other != lengths[0]; }))
        return {body_framing::unclear};
    if (*length == 0)
        return {};
    return {body_framing::length, *length};
}

} // namespace

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    const auto lower = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

std::optional<request_head> read_request_head(std::string_view head) {
    request_head read;
    httplib::Request &request = read.request;
    size_t at = head.find('\n');
    const std::string_view line = trimmed(head.substr(0, at));
    const size_t first = line.find(' ');
    const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    // Exactly two spaces are allowed, with a method before the first: "GET /a b HTTP/1.1" has
    // three and is refused.
    if (second == std::string_view::npos || first == 0 ||
        line.find(' ', second + 1) != std::string_view::npos)
        return std::nullopt;
    request.method = line.substr(0, first);
    request.target = line.substr(first + 1, second - first - 1);
    request.version = line.substr(second + 1);
    // The query is cut off before decoding, so an encoded %3F stays part of the path. The false
    // leaves '+' as it is instead of making it a space.
    request.path =
        httplib::detail::decode_url(request.target.substr(0, request.target.find('?')), false);
    // Here `at` is the newline before the next header line. When no newline follows, `next` is
    // npos, substr() runs to the end of the head and the loop stops.
    while (at != std::string_view::npos && at + 1 < head.size()) {
        const size_t next = head.find('\n', at + 1);
        const std::string_view header = head.substr(at + 1, next - at - 1);
        at = next;
        const size_t colon = header.find(':');
        if (colon == std::string_view::npos || colon == 0)
            continue; // the blank line at the end, or not a header
        request.headers.emplace(std::string(header.substr(0, colon)),
                                std::string(trimmed(header.substr(colon + 1))));
    }
    read.framing = framing_of(request);
    read.expects_continue = equal_ignoring_case(request.get_header_value("Expect"), "100-continue");
    return read;
}

bool chunked_framing::end_line() {
    const std::string_view line = trimmed(line_);
    if (step_ == trailer_line) {
        if (line.empty())
            state_ = complete;
        // The 65th trailer line that is not blank makes the body malformed.
        return line.empty() || ++trailers_ <= trailer_lines;
    }
    // Hex digits, then nothing, or an extension after ';'.
    const size_t digits = std::min(line.find_first_not_of("0123456789abcdefABCDEF"), line.size());
    // Fifteen hex digits are at most 60 bits, so the size cannot overflow. "1a;x=1" has two digits
    // and gives 26; an empty line has none and is malformed.
    if (digits == 0 || digits > 15 ||
        (digits < line.size() && line[digits] != ';' && line[digits] != ' ' &&
         line[digits] != '\t'))
        return false;
    uint64_t size = 0;
    std::from_chars(line.data(), line.data() + digits, size, 16);
    chunk_left_ = size;
    // A zero size has neither data nor a line end after it, so the data steps are skipped.
    step_ = size == 0 ? trailer_line : data;
    return true;
}

size_t chunked_framing::feed(std::string_view bytes) {
    size_t at = 0;
    while (at < bytes.size() && state_ == reading) {
        if (step_ == data) {
            // One byte beyond the limit is let in to tell too large from exactly full: with
            // largest_ 10, a chunk of 10 passes, while a chunk of 20 has 11 bytes taken and ends
            // in too_large.
            const uint64_t room = largest_ + 1 - data_bytes_;
            const size_t taken =
                static_cast<size_t>(std::min<uint64_t>({chunk_left_, bytes.size() - at, room}));
            at += taken;
            chunk_left_ -= taken;
            data_bytes_ += taken;
            if (data_bytes_ > largest_)
                state_ = too_large;
            else if (chunk_left_ == 0)
                step_ = data_end;
            continue;
        }
        const char c = bytes[at++];
        if (c != '\n') {
            line_ += c;
            // After a chunk's data comes its line end and nothing else.
            if (line_.size() > (step_ == data_end ? 1 : framing_line_bytes) ||
                (step_ == data_end && c != '\r'))
                state_ = malformed;
            continue;
        }
        // Anything but a single carriage return was refused above, so the data's line end is CR LF
        // or a bare newline.
        if (step_ == data_end)
            step_ = size_line;
        else if (!end_line())
            state_ = malformed;
        line_.clear();
    }
    return at;
}

} // namespace ferncove_emulator
