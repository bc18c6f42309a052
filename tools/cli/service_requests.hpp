// The tool's uploads and deletions. They are ferncove::upload() and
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

std::string upload_files(const std::string &key, const std::vector<ferncove::upload_item> &items);
std::string delete_files(const std::string &key, const std::vector<std::string> &names);

} // namespace ferncove_cli
