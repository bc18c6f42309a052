/*
 * Cuts and compares paths purely as text, without touching a file system. The views returned point
 * into the caller's characters, so they are valid only as long as those are.
 */
#include "site_path.hpp"

namespace ferncove_support {

std::string_view normal_site_path(std::string_view path) {
    while (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    return path;
}

std::vector<std::string_view> folders_above(std::string_view path) {
    std::vector<std::string_view> folders;
    for_each_folder_above(path, [&folders](std::string_view folder) { folders.push_back(folder); });
    return folders;
}

bool is_below(std::string_view path, std::string_view folder) {
    path = normal_site_path(path);
    folder = normal_site_path(folder);
    if (folder.empty())
        return !path.empty();
    // The size test comes first, as it keeps path[folder.size()] in range. With the folder "a",
    // the byte at 1 is '/' in "a/b" but 'b' in "ab".
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

std::string_view without_trailing_slash(std::string_view path) {
    if (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    return path;
}

folder_and_name split_at_last_slash(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return {{}, path};
    // "/a" gives the folder "" just as "a" does, and "a/" gives an empty name.
    return {path.substr(0, slash), path.substr(slash + 1)};
}

} // namespace ferncove_support
