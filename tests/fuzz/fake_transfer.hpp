// The transfer, replaced inside a fuzz binary: the binary defines
// curl_easy_setopt, curl_easy_perform and curl_easy_getinfo, so the
// library's calls land here. Every option is still handed to libcurl; the
// ones that shape the request are also kept for the target to check. A
// "transfer" feeds the scripted answer to the library's own write callback
// in scripted chunks and reports the scripted status; nothing is sent.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>
#include <vector>

namespace ferncove_fuzz {

struct scripted_answer {
    std::string body;
    std::vector<size_t> chunks; // chunk lengths, cycled; empty: all at once
    long status = 200;
    CURLcode result = CURLE_OK; // what the transfer ends with once fed
};

struct seen_request {
    std::string url;
    bool has_url = false;
    std::vector<std::string> headers;
    std::string post_fields;
    bool has_post_fields = false;
    long long post_field_size = -1;
    int performs = 0;
};

void script(scripted_answer answer);
const seen_request &seen();
void forget_request();

} // namespace ferncove_fuzz
