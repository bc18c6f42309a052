// The tool's requests made through the library's internal layer.
//
// site_information() is ferncove::info() (the same request, record and
// ferncove::error failures) that also gives the answer's HTTP status, so
// that a site the service does not have is told apart from an outage
// without a key.
//
// The uploads and deletions are ferncove::upload() and
// ferncove::delete_files() of ferncove.hpp (the same arguments, answers and
// ferncove::error failures), made through the library's internal layer so
// that each request's connection is reset when it is closed: a push or
// upload stopped or killed in the middle of a request leaves nothing behind
// that goes on by itself and lands after a later push.
#pragma once

#include <ferncove.hpp>

#include <string>
#include <vector>

namespace ferncove_cli {

// `status`: the HTTP status the service answered with, 0 when none came.
ferncove::site_info site_information(const std::string &site, long &status);
std::string upload_files(const std::string &key, const std::vector<ferncove::upload_item> &items);
std::string delete_files(const std::string &key, const std::vector<std::string> &names);

} // namespace ferncove_cli
