// What info and list print: lines for people, JSON for scripts. Every text
// from the service is shown() in the lines, so that none can act on the
// terminal; the JSON keeps the exact values.
#pragma once

#include <ferncove.hpp>

#include <optional>
#include <string>
#include <vector>

namespace ferncove_cli {

std::vector<std::string> info_plain(const ferncove::site_info &info);
std::string info_json(const ferncove::site_info &info);
// One path a line; entries without a path are left out.
std::vector<std::string> paths_plain(const std::vector<std::optional<std::string>> &paths);
std::string paths_json(const std::vector<std::optional<std::string>> &paths);

} // namespace ferncove_cli
