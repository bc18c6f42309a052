// The names in an open folder, read from its start.
#pragma once

#include <string>
#include <vector>

namespace ferncove_support {

// Appends the names in the open folder `folder` to `names`, "." and ".."
// left out; answers 0, or the errno of the failure (what was read before
// it is kept). The folder is read from its start through a copy of the
// descriptor, which shares its read position: `folder` can be read again.
int read_folder_names(int folder, std::vector<std::string> &names);

// The same for the names of the folders in it alone: links, even to a
// folder, and everything else are left out.
int read_subfolder_names(int folder, std::vector<std::string> &names);

} // namespace ferncove_support
