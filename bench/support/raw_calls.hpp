// The baselines: the same requests as the library's, made directly with
// libcurl and parsed directly with jansson, with the same transfer options
// (verification on, the same time-outs, no signals, a new handle per call).
// Each returns true when the request succeeded and its answer was usable;
// whatever it extracted is released before it returns, as the benchmarks do
// with the library's records.
#pragma once

#include <cstdint>
#include <string>

namespace ferncove_bench {

bool raw_info(const char *sitename);
// Collects copies of every entry's "path", like ferncove_list().
bool raw_list(const char *api_key, const char *path);
// Encodes the names into a form with curl_easy_escape(), then sends it.
bool raw_delete(const char *api_key, const char *const *names, uint64_t count);
// Sends a form body made beforehand: the request alone.
bool raw_delete_body(const char *api_key, const std::string &body);
bool raw_upload(const char *api_key, const char *local_path, const char *dest_name);

} // namespace ferncove_bench

namespace ferncove_bench {

// Fetches a listing and throws the answer away as it arrives, keeping only
// its length: it makes the server build the listing without this process
// holding it. Returns 0 on failure.
uint64_t fetch_listing_length(const char *files);

} // namespace ferncove_bench
