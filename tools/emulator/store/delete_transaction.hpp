// Deleting paths from a site, all of them or none.
#pragma once

#include "store/stored_files.hpp"

#include <string>
#include <vector>

namespace ferncove_emulator {

// Deletes every path (a folder with its contents), or none when any is
// refused or missing or a step fails; takes the site's lock. Each path is
// moved out of the site in one rename and the moved ones are removed once
// the lock is released. Should a move fail, those moved go back: each one
// that cannot is logged with where it stays (incoming/, until the next
// start), the others still go back, and the move's failure is what the
// call throws.
void delete_paths(site_files &site, const std::vector<std::string> &paths);

} // namespace ferncove_emulator
