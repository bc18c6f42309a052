// The no-follow access to the files below a folder (common/no_follow), by
// the names the emulator's code uses.
#pragma once

#include "no_follow.hpp"

namespace ferncove_emulator {

using ferncove_support::entry_visitor;
using ferncove_support::held_folder;
using ferncove_support::kept_folders;
using ferncove_support::open_folder_below;
using ferncove_support::open_parent_below;
using ferncove_support::open_regular_file_below;
using ferncove_support::open_trusted_folder;
using ferncove_support::parent_folder;
using ferncove_support::remove_tree_at;
using ferncove_support::stat_below;
using ferncove_support::unique_fd;
using ferncove_support::walk_below;

} // namespace ferncove_emulator
