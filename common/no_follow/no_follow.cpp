/*
 * Resolves relative paths one segment at a time from an open folder, and builds lookups, removal,
 * tree walks and a cache of open folders on that. open_segment() is the step they share: it
 * refuses names that are not a single segment and reports a link as ELOOP. The functions set
 * `error` on failure but do not clear it on success, so callers pass in a clear one; the loops
 * that remove and walk stop on whatever it holds. kept_folders takes the same steps but starts
 * from the nearest folder it still has open, with a mutex around its map and queue.
 */
#include "no_follow.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace ferncove_support {
namespace {

std::error_code last_error() {
    // Reads errno, so it has to come directly after the call that failed.
    return std::error_code(errno, std::generic_category());
}

bool is_link_at(int folder, const std::string &name) {
    struct stat info {};
    return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISLNK(info.st_mode);
}

// Walks every segment but the last; `last` receives the last one.
unique_fd open_all_but_last(int base, std::string_view path, std::string &last,
                            std::error_code &error) {
    // The walk starts on a descriptor of its own, so it can close each folder as it moves on while
    // `base` stays open for the caller.
    unique_fd current = reopen_folder(base, error);
    while (current) {
        const std::size_t slash = path.find('/');
        if (slash == std::string_view::npos) {
            last = std::string(path);
            return current;
        }
        // For "a/b/c" this opens a, then b inside it, and leaves c as the last segment. An empty
        // segment, as in "a//b", is refused by open_segment() and ends the walk with EINVAL.
        current = open_segment(current.get(), path.substr(0, slash), no_follow_folder_flags, error);
        path.remove_prefix(slash + 1);
    }
    return current;
}

// The names in the folder, "." and ".." left out.
std::vector<std::string> names_in(int folder, std::error_code &error) {
    std::vector<std::string> names;
    if (const int failure = read_folder_names(folder, names)) {
        error = std::error_code(failure, std::generic_category());
        names.clear();
    }
    return names;
}

void remove_contents(int folder, std::error_code &error) {
    // The names are read in full before anything is removed, so the removals cannot disturb the
    // reading. A failed reading gives no names, and `error` carries the reason back to
    // remove_tree_at().
    for (const std::string &name : names_in(folder, error)) {
        if (error)
            return;
        remove_tree_at(folder, name, error);
    }
}

// `prefix` is empty at the top and ends in '/' below it, so the entry b in folder a is visited as
// "a/b". Each level of recursion holds one folder open.
void walk_folder(int folder, const std::string &prefix, const entry_visitor &visit,
                 std::error_code &error) {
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
        const unique_fd inner = open_segment(folder, name, no_follow_folder_flags, error);
        if (!inner)
            return;
        walk_folder(inner.get(), path + "/", visit, error);
    }
}

} // namespace

bool is_path_segment(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

unique_fd open_segment(int folder, std::string_view name, int flags, std::error_code &error) {
    if (!is_path_segment(name)) {
        error = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
    const std::string segment(name);
    unique_fd fd(::openat(folder, segment.c_str(), flags));
    if (fd)
        return fd;
    // Saved first, because the lstat in is_link_at() can overwrite errno. Should that lstat fail,
    // the answer is "no link" and the first failure is reported.
    const int failure = errno;
    error = std::error_code(failure == ENOTDIR && is_link_at(folder, segment) ? ELOOP : failure,
                            std::generic_category());
    return fd;
}

unique_fd open_trusted_folder(const std::filesystem::path &folder, std::error_code &error) {
    unique_fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        error = last_error();
    return fd;
}

unique_fd reopen_folder(int folder, std::error_code &error) {
    unique_fd fd(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        error = last_error();
    return fd;
}

unique_fd open_folder_below(int base, std::string_view path, std::error_code &error) {
    std::string last;
    unique_fd parent = open_all_but_last(base, path, last, error);
    // An empty last segment means there is nothing more to open: "" gives the base folder
    // reopened, and "a/" gives a.
    if (!parent || last.empty())
        return parent;
    return open_segment(parent.get(), last, no_follow_folder_flags, error);
}

// "a/b/c" gives the folder a/b and the name c. The last segment is not looked up here, so it need
// not exist.
parent_folder open_parent_below(int base, std::string_view path, std::error_code &error) {
    parent_folder found;
    found.folder = open_all_but_last(base, path, found.name, error);
    return found;
}

bool stat_below(int base, std::string_view path, struct stat &info, std::error_code &error) {
    parent_folder parent = open_parent_below(base, path, error);
    if (!parent.folder)
        return false;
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
    if (::fstatat(parent.folder.get(), parent.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        error = last_error();
        return {};
    }
    // This check by name comes before the open, since merely opening a device can have effects.
    if (!S_ISREG(info.st_mode)) {
        error = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
    // Should a FIFO be swapped in after the check, opening it does not wait
    // for a writer, and the check below refuses it.
    unique_fd file = open_segment(parent.folder.get(), parent.name, no_follow_file_flags, error);
    // Asks the descriptor rather than the name, so the answer is about the very file that was
    // opened, whatever the name stands for by now.
    if (file && (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))) {
        error = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
    return file;
}

void remove_tree_at(int folder, const std::string &name, std::error_code &error) {
    // Tried as a plain entry first, which removes a link itself and not its target. A folder fails
    // here with EISDIR on Linux or EPERM under POSIX, and only those two lead on to the removal of
    // its contents.
    if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT)
        return;
    if (errno != EISDIR && errno != EPERM) {
        error = last_error();
        return;
    }
    unique_fd inner = open_segment(folder, name, no_follow_folder_flags, error);
    if (!inner)
        return;
    remove_contents(inner.get(), error);
    // The folder must be empty by now. One that someone else removed in the meantime counts as
    // done.
    if (!error && ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        error = last_error();
}

void walk_below(int folder, const entry_visitor &visit, std::error_code &error) {
    walk_folder(folder, "", visit, error);
}

held_folder kept_folders::folder(std::string_view path, std::error_code &error) const {
    if (path.empty())
        return held_folder(base_);
    // The nearest folder on the way that is kept open, and what is left of
    // the path below it.
    std::shared_ptr<const unique_fd> from;
    // Where the first segment still to be opened starts. With "a" kept and "a/b/c" asked for, the
    // search tries "a/b/c", "a/b" and "a", and sets this to 2, the start of b.
    std::size_t done = 0;
    {
        const std::lock_guard lock(mutex_);
        for (std::size_t end = path.size();;) {
            const auto found = kept_.find(std::string(path.substr(0, end)));
            if (found != kept_.end()) {
                // Copying the shared pointer under the lock keeps the folder open even if another
                // thread drops it from the map before it is used below.
                from = found->second;
                done = end + 1;
                break;
            }
            const std::size_t slash = path.rfind('/', end - 1);
            if (slash == std::string_view::npos || slash == 0)
                break;
            end = slash;
        }
    }
    // Only a match on the whole path puts `done` past its end, so nothing is left to open.
    if (done > path.size())
        return held_folder(std::move(from));
    for (;;) {
        const std::size_t slash = path.find('/', done);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        // Opened without the lock, so slow file systems do not hold up other threads; two of them
        // may open the same folder at once, which keep() allows for.
        unique_fd opened = open_segment(from ? from->get() : base_, path.substr(done, end - done),
                                        no_follow_folder_flags, error);
        if (!opened)
            return {};
        from = std::make_shared<const unique_fd>(std::move(opened));
        // Each folder on the way is kept under its own path, so a later lookup of a sibling can
        // start from there.
        keep(std::string(path.substr(0, end)), from);
        if (end == path.size())
            return held_folder(std::move(from));
        done = end + 1;
    }
}

held_folder kept_folders::parent(std::string_view path, std::string &name,
                                 std::error_code &error) const {
    const std::size_t slash = path.rfind('/');
    // A path of one segment lies in the base folder, which is handed out as it is, with no new
    // descriptor.
    if (slash == std::string_view::npos) {
        name = std::string(path);
        return held_folder(base_);
    }
    name = std::string(path.substr(slash + 1));
    return folder(path.substr(0, slash), error);
}

bool kept_folders::stat(std::string_view path, struct stat &info, std::error_code &error) const {
    std::string name;
    const held_folder above = parent(path, name, error);
    if (!above)
        return false;
    if (::fstatat(above.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        error = last_error();
        return false;
    }
    return true;
}

void kept_folders::keep(std::string path, const std::shared_ptr<const unique_fd> &fd) const {
    const std::lock_guard lock(mutex_);
    // Another thread may have kept this path first. Its entry stays, the caller goes on with its
    // own descriptor, and the path is not queued twice, so the map and the queue name the same
    // folders.
    if (!kept_.emplace(path, fd).second)
        return;
    kept_order_.push_back(std::move(path));
    if (kept_order_.size() > most_kept_) {
        // Drops only the map's share: a held_folder still using this folder keeps it open. The map
        // entry goes first because its key is read from the front of the queue.
        kept_.erase(kept_order_.front());
        kept_order_.pop_front();
    }
}

} // namespace ferncove_support
