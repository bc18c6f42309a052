// Paths on a site, '/'-separated as the service gives and takes them:
// "/a/b", "a/b" and "a/b/" are one path.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace ferncove_support {

// `path` without its leading and trailing slashes: "/a/b/" is "a/b", and
// "/" or "" is the site's root, "".
std::string_view normal_site_path(std::string_view path);

// The folders above `path` (normalised first), outermost first: "a/b/c"
// has "a" and "a/b"; a path at the root has none, and neither has the root.
std::vector<std::string_view> folders_above(std::string_view path);

// Calls `each` with the folders above `path` that folders_above() gives, in
// its order, without building the list (for a walk over every path of a
// large site).
template <typename Each> void for_each_folder_above(std::string_view path, Each &&each) {
    path = normal_site_path(path);
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/', slash + 1))
        each(path.substr(0, slash));
}

// Whether `path` is strictly below `folder`, both normalised first: "a/b"
// is below "a" but "ab" is not, and neither is "a" itself; every path but
// the root is below the root.
bool is_below(std::string_view path, std::string_view folder);

// `path` without one trailing slash, as a folder may be asked for: "a/b/"
// is "a/b", but "a//" is "a/" and a leading slash stays. Stricter than
// normal_site_path(), for names that must be checked as they were given.
std::string_view without_trailing_slash(std::string_view path);

// `path` split at its last slash, as given (not normalised, for paths
// checked already): "a/b/c" is the folder "a/b" and the name "c"; a path
// without a slash is a name in the root, "".
struct folder_and_name {
    std::string_view folder;
    std::string_view name;
};
folder_and_name split_at_last_slash(std::string_view path);

} // namespace ferncove_support
