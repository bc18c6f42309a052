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
// opened and checked, whatever becomes of its path.
#pragma once

#include <ferncove.hpp>

#include <string>
#include <vector>

namespace ferncove_cli {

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

} // namespace ferncove_cli
