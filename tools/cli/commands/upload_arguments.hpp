// upload's arguments: which local file goes under which site name.
#pragma once

#include <ferncove.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ferncove_cli {

// The upload items for `upload` arguments. "LOCAL=REMOTE" names both sides;
// any other argument is a local file sent under its base name below
// `to_dir` (the site's root when none). An argument that names an existing
// file is taken whole, even when it holds '=', so such files stay reachable.
// Throws failure (usage) for an argument that names no file name, and for
// two arguments with the same destination (the second would replace the
// first on the site).
std::vector<ferncove::upload_item>
upload_items_for(const std::vector<std::string> &arguments,
                 const std::optional<std::string> &to_dir,
                 const std::function<bool(const std::string &)> &file_exists);

} // namespace ferncove_cli
