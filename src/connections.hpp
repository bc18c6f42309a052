// The libcurl handle each request is made with: a fresh one, or one lent by
// a connection_pool with the connections it kept. Private to the library.
#pragma once

#include "internal/requests.hpp"

#include <curl/curl.h>

#include <memory>

namespace ferncove::detail {

struct easy_deleter {
    void operator()(CURL *handle) const noexcept { curl_easy_cleanup(handle); }
};
using easy_ptr = std::unique_ptr<CURL, easy_deleter>;

// Without a pool in the options, a handle of its own that goes with the
// request, and its connection with it. With one, a handle of the pool kept
// for requests with the same connection settings, or a new one that joins
// the pool; it goes back to the pool when the request ends, with its
// options cleared, so that no idle handle points at a request's buffers.
// Null when libcurl could not make one.
class request_handle {
  public:
    explicit request_handle(const internal::request_options &options);
    ~request_handle();
    request_handle(const request_handle &) = delete;
    request_handle &operator=(const request_handle &) = delete;

    CURL *get() const { return handle_.get(); }
    explicit operator bool() const { return handle_ != nullptr; }

  private:
    internal::connection_pool *pool_;
    unsigned kind_;
    easy_ptr handle_;
};

} // namespace ferncove::detail
