// The tool's requests made through the library's internal layer.
//
// site_information() is ferncove::info() (the same request, record and
// ferncove::error failures) that also gives the answer's HTTP status, so
// that a site the service does not have is told apart from an outage
// without a key.
//
// The uploads and deletions are ferncove::upload() and
// ferncove::delete_files() of ferncove.hpp (the same answers and
// ferncove::error failures), made through the library's internal layer so
// that each request's connection is reset when it is closed: a push or
// upload stopped or killed in the middle of a request leaves nothing behind
// that goes on by itself and lands after a later push. Uploads go from
// descriptors the tool holds open, so that what is sent is the file it
// opened and checked, whatever becomes of its path. site_entries() is
// ferncove::internal::list_entries() with ferncove::error failures.
//
// While a kept_connections lives, every one of these requests uses its
// connections: a command that makes many requests (a push with --jobs N)
// makes one connection per request running at once, and a TLS handshake
// for each, rather than one per request. Without one, each request makes
// and closes its own, as the library's exported functions do.
#pragma once

#include "internal/requests.hpp"

#include <ferncove.hpp>

#include <optional>
#include <string>
#include <vector>

namespace ferncove_cli {

// The connections of one command (the tool's main() makes one): they stay
// open between its requests, in every thread, until it ends; a watch keeps
// them across its rounds. While one lives, another one made takes over
// until it ends.
class kept_connections {
  public:
    kept_connections();
    ~kept_connections();
    kept_connections(const kept_connections &) = delete;
    kept_connections &operator=(const kept_connections &) = delete;

  private:
    ferncove::internal::connection_pool pool_;
    ferncove::internal::connection_pool *before_;
};

// `status`: the HTTP status the service answered with, 0 when none came.
ferncove::site_info site_information(const std::string &site, long &status);

// One file of an upload: read from `fd` (from offset 0, with pread(2)),
// which is held open until the request's answer.
struct upload_part {
    int fd = -1;
    std::string dest_name; // where the site keeps it
    std::string file_name; // the part's file name: the local file's base name
};
// A file that changes size while it is sent fails the request
// (ferncove::error, FERNCOVE_ERR_TRANSFER) before its body ends.
std::string upload_files(const std::string &key, const std::vector<upload_part> &parts);
std::string delete_files(const std::string &key, const std::vector<std::string> &names);
std::vector<ferncove::internal::listed_entry> site_entries(const std::string &key,
                                                           const std::optional<std::string> &dir);

} // namespace ferncove_cli
