/*
 * Opens, inspects, lists and removes entries below a folder descriptor, one path segment at a
 * time. The functions ending in _below walk from the base through open_all_but_last() and act on
 * the final name relative to its parent. folder_cache does the same lookup but keeps each folder
 * it opened for later paths. Removal and walking recurse through descriptors as well, holding one
 * open per level. Error codes are set on failure but not cleared on success, so callers pass them
 * in clear.
 */
#include "no_follow.hpp"

#include "folder_names.hpp"
#include "site_path.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace ferncove_emulator {
namespace {

// O_NOFOLLOW guards only the last component of a name, which is why open_step() must be given a
// single segment when it opens a folder.
constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

std::error_code last_error() {
    return std::error_code(errno, std::generic_category());
}

unique_fd open_step(int folder, const std::string &name, int flags, std::error_code &error) {
    unique_fd fd(::openat(folder, name.c_str(), flags));
    if (!fd)
        error = last_error();
    return fd;
}

// Walks every segment but the last; `last` receives the last one.
unique_fd open_all_but_last(int base, std::string_view path, std::string &last,
                            std::error_code &error) {
    // Opening "." gives a descriptor of our own for the base, so the caller's stays open and is
    // not taken over. For "a/b/c" the loop then opens a, opens b inside it, and returns b with "c"
    // in `last`.
    unique_fd current = open_step(base, ".", folder_flags, error);
    while (current) {
        const size_t slash = path.find('/');
        if (slash == std::string_view::npos) {
            last = std::string(path);
            return current;
        }
        current = open_step(current.get(), std::string(path.substr(0, slash)), folder_flags, error);
        path.remove_prefix(slash + 1);
    }
    return current;
}

// The names in the folder, "." and ".." left out.
std::vector<std::string> names_in(int folder, std::error_code &error) {
    std::vector<std::string> names;
    if (const int failure = ferncove_support::read_folder_names(folder, names)) {
        error = std::error_code(failure, std::generic_category());
        // A partly read list is dropped, so the callers' loops do nothing after a failure and need
        // no check before them.
        names.clear();
    }
    return names;
}

void remove_contents(int folder, std::error_code &error) {
    for (const std::string &name : names_in(folder, error)) {
        // remove_tree_at() returns no status, so a failure on the previous name is noticed here
        // and stops the removal.
        if (error)
            return;
        remove_tree_at(folder, name, error);
    }
}

void walk_folder(int folder, const std::string &prefix, const entry_visitor &visit,
                 std::error_code &error) {
    // The names are read in full before the first visit, so entries added to this folder during
    // the walk are not visited.
    for (const std::string &name : names_in(folder, error)) {
        if (error)
            return;
        struct stat info {};
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue; // removed since the folder was read
            error = last_error();
            return;
        }
        const std::string path = prefix + name;
        visit(path, info);
        if (!S_ISDIR(info.st_mode))
            continue;
        // The entry may have been swapped for a link since fstatat(); folder_flags make the open
        // fail then, which ends the walk with an error.
        const unique_fd inner = open_step(folder, name, folder_flags, error);
        if (!inner)
            return;
        walk_folder(inner.get(), path + "/", visit, error);
    }
}

} // namespace

unique_fd open_trusted_folder(const std::filesystem::path &folder, std::error_code &error) {
    unique_fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        error = last_error();
    return fd;
}

unique_fd open_folder_below(int base, std::string_view path, std::error_code &error) {
    std::string last;
    unique_fd parent = open_all_but_last(base, path, last, error);
    // `last` is empty for the path "", where the walk has already produced a descriptor for the
    // base itself.
    if (!parent || last.empty())
        return parent;
    return open_step(parent.get(), last, folder_flags, error);
}

parent_folder open_parent_below(int base, std::string_view path, std::error_code &error) {
    parent_folder found;
    found.folder = open_all_but_last(base, path, found.name, error);
    return found;
}

bool stat_below(int base, std::string_view path, struct stat &info, std::error_code &error) {
    parent_folder parent = open_parent_below(base, path, error);
    if (!parent.folder)
        return false;
    // An empty path leaves an empty name, which fstatat() refuses with ENOENT because
    // AT_EMPTY_PATH is not given.
    if (::fstatat(parent.folder.get(), parent.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        error = last_error();
        return false;
    }
    return true;
}

unique_fd open_regular_file_below(int base, std::string_view path, std::error_code &error) {
    parent_folder parent = open_parent_below(base, path, error);
    if (!parent.folder)
        return {};
    struct stat info {};
    // Looked at before opening because opening a device can have effects of its own. A link is
    // described as a link, so it fails the regular file test below.
    if (::fstatat(parent.folder.get(), parent.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        error = last_error();
        return {};
    }
    if (!S_ISREG(info.st_mode)) {
        error = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
    // O_NONBLOCK: should a FIFO be swapped in after the check, opening it
    // does not wait for a writer, and the check below refuses it.
    unique_fd file = open_step(parent.folder.get(), parent.name,
                               O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, error);
    // The name may have changed hands since the first check, so the opened descriptor itself is
    // examined here.
    if (file && (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))) {
        error = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
    return file;
}

// Recurses towards the base until it meets an open folder, then opens and stores each step on the
// way back. With "a" open, "a/b/c" finds a, opens and keeps "a/b", then "a/b/c". The cache owns
// the descriptors it returns, except the base's, which its creator must keep open; callers must
// not close them. Failures are not stored, so a later lookup tries again.
int folder_cache::folder(std::string_view path, std::error_code &error) {
    if (path.empty())
        return base_;
    if (const auto found = open_.find(std::string(path)); found != open_.end())
        return found->second.get();
    const auto split = ferncove_support::split_at_last_slash(path);
    const int above = folder(split.folder, error);
    if (above < 0)
        return -1;
    unique_fd opened = open_step(above, std::string(split.name), folder_flags, error);
    if (!opened)
        return -1;
    // Read before the move, which leaves `opened` without the descriptor.
    const int fd = opened.get();
    open_.emplace(std::string(path), std::move(opened));
    return fd;
}

// The name is set even when the folder cannot be opened, so it says nothing about success.
int folder_cache::parent(std::string_view path, std::string &name, std::error_code &error) {
    const auto split = ferncove_support::split_at_last_slash(path);
    name = std::string(split.name);
    if (split.folder.empty())
        return base_;
    return folder(split.folder, error);
}

bool folder_cache::stat(std::string_view path, struct stat &info, std::error_code &error) {
    std::string name;
    const int above = parent(path, name, error);
    if (above < 0)
        return false;
    if (::fstatat(above, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        error = last_error();
        return false;
    }
    return true;
}

void remove_tree_at(int folder, const std::string &name, std::error_code &error) {
    // A plain unlink comes first and removes files as well as links themselves. A folder is
    // refused with EISDIR on Linux or EPERM under POSIX, and only those two lead on to emptying
    // it.
    if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT)
        return;
    if (errno != EISDIR && errno != EPERM) {
        error = last_error();
        return;
    }
    unique_fd inner = open_step(folder, name, folder_flags, error);
    if (!inner)
        return;
    remove_contents(inner.get(), error);
    // A folder can be removed only once empty, so this is skipped if anything inside failed.
    // ENOENT means something else removed it meanwhile, which is the result wanted.
    if (!error && ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        error = last_error();
}

} // namespace ferncove_emulator

namespace ferncove_emulator {

void walk_below(int folder, const entry_visitor &visit, std::error_code &error) {
    // The empty prefix makes top-level entries plain names, with no leading slash.
    walk_folder(folder, "", visit, error);
}

} // namespace ferncove_emulator
