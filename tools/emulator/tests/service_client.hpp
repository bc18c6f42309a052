// Calls to the service for the tests: through the ferncove library, and
// raw requests made with libcurl where a test must see the HTTP status.
// Both go to https://ferncove.net and are steered by the preload linked
// into the test program.
#pragma once

#include "json_values.hpp"

#include <curl/curl.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace emulator_test {

using ferncove_support::json_ptr;

// The parsed text, or null when it is not JSON.
json_ptr parse_json(const std::string &text);
// The member's text, or "" when it is absent or not a text.
std::string text_of(const json_t *object, const char *name);

struct text_answer {
    int32_t code = -1;
    std::string body; // the answer text, when code is FERNCOVE_OK
};

struct listing {
    int32_t code = -1;
    std::vector<std::string> paths;
};

struct information {
    int32_t code = -1;
    std::string sitename;
    int32_t hits = 0;
    std::optional<std::string> created_at, last_updated, domain;
    std::vector<std::string> tags;
};

// Library calls. Upload writes each content to a local file first.
text_answer upload(const std::string &key,
                   const std::vector<std::pair<std::string, std::string>> &files,
                   const std::filesystem::path &scratch);
text_answer remove(const std::string &key, const std::vector<std::string> &names);
listing list(const std::string &key, const char *path = nullptr);
information info(const char *sitename);

struct http_answer {
    long status = 0; // 0: the transfer failed
    json_ptr body;   // null when the answer is not JSON
    std::string text;
    curl_off_t bytes_sent = 0; // of the request body
    std::string error_type() const;
};

// Raw requests; an empty key sends no Authorization header.
http_answer raw_get(const std::string &target, const std::string &key);
http_answer raw_post(const std::string &target, const std::string &key,
                     const std::string &content_type, const std::string &body);
http_answer raw_upload(const std::string &key, const std::string &part_name,
                       const std::string &content);

// Any request: `prepare` sets the method's options on the handle.
http_answer raw_request(const std::string &target, const std::string &key,
                        const std::vector<std::string> &header_lines,
                        const std::function<void(CURL *)> &prepare);
// A POST of `length` zero bytes, made as they are sent, chunked (no length
// is declared), with these header lines.
http_answer raw_zeros(const std::string &target, const std::string &key,
                      const std::vector<std::string> &header_lines, uint64_t length);

// Every byte but letters and digits as MARK and two hex digits.
std::string hex_escaped(const std::string &value, char mark);
// Every byte but letters and digits as %XX.
std::string percent_encoded(const std::string &value);

} // namespace emulator_test
