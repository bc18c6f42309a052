// What info and list print: lines for people, JSON for scripts. Every text
// from the service is shown() in the lines, so that none can act on the
// terminal; the JSON keeps the exact values.
#pragma once

#include <ferncove.hpp>

#include "internal/listing.hpp"

#include <optional>
#include <string>
#include <vector>

namespace ferncove_cli {

std::vector<std::string> info_plain(const ferncove::site_info &info);
std::string info_json(const ferncove::site_info &info);
// One path a line; entries without a path are left out.
std::vector<std::string> paths_plain(const std::vector<std::optional<std::string>> &paths);
std::string paths_json(const std::vector<std::optional<std::string>> &paths);

// list --long: how sizes are written, in bytes or in units of 1024.
enum class size_units { bytes, human };

// One line an entry with a path, as ls -l writes them: "d" for a folder,
// "-" for a file, "?" when the service did not say; the size (right-aligned
// to the widest, "-" when not given); the update time in UTC,
// "2024-06-04 10:20:30" ("-" when not given in the service's form); the
// path, shown().
std::vector<std::string> entries_long(const std::vector<ferncove::internal::listed_entry> &entries,
                                      size_units units);
// Each entry as an object of the members the service gave: "path" always
// (null without one), "size", "sha1_hash", "is_directory" and "updated_at"
// (the service's text) when given.
std::string entries_json(const std::vector<ferncove::internal::listed_entry> &entries);

} // namespace ferncove_cli
