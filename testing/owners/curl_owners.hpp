// Owners of libcurl resources for the tests, the benchmarks and the tools'
// tests, so that every path releases each exactly once; the owner of jansson
// values comes with them from json_values.hpp.
#pragma once

#include "json_values.hpp"

#include <curl/curl.h>

#include <memory>

namespace ferncove_support {

struct easy_deleter {
    void operator()(CURL *handle) const noexcept { curl_easy_cleanup(handle); }
};
struct slist_deleter {
    void operator()(curl_slist *list) const noexcept { curl_slist_free_all(list); }
};
struct mime_deleter {
    void operator()(curl_mime *form) const noexcept { curl_mime_free(form); }
};

using easy_ptr = std::unique_ptr<CURL, easy_deleter>;
using slist_ptr = std::unique_ptr<curl_slist, slist_deleter>;
using mime_ptr = std::unique_ptr<curl_mime, mime_deleter>;

} // namespace ferncove_support
