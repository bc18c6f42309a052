// Owners of libcurl and jansson resources for the tests, the benchmarks and
// the tools' tests, so that every path releases each exactly once.
#pragma once

#include <curl/curl.h>
#include <jansson.h>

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
struct json_deleter {
    void operator()(json_t *value) const noexcept { json_decref(value); }
};

using easy_ptr = std::unique_ptr<CURL, easy_deleter>;
using slist_ptr = std::unique_ptr<curl_slist, slist_deleter>;
using mime_ptr = std::unique_ptr<curl_mime, mime_deleter>;
using json_ptr = std::unique_ptr<json_t, json_deleter>;

} // namespace ferncove_support
