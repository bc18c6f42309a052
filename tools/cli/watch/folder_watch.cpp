#include "watch/folder_watch.hpp"

#include "base/failure.hpp"
#include "base/terminal_text.hpp"
#include "no_follow.hpp"
#include "sync/ignore_rules.hpp"
#include "sync/walk.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace ferncove_cli {

using ferncove_support::unique_fd;

namespace {

// Everything that can change what push sends or deletes: entries made,
// written, closed after writing, moved, deleted or given other rights, and
// the watched folder itself deleted or moved. Reads are not watched, so
// the rounds' own reading of the files wakes nothing.
constexpr std::uint32_t watched_events = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                         IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                                         IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// What happens to the root's name in the folder above it: made (a link or
// a folder put there), deleted or moved, or that folder itself moved. The
// root's own deletion is not told by its own watch while the root is held
// open.
constexpr std::uint32_t name_events = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                      IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Folders deeper than this are left unwatched (and found by the rounds
// that run while some folder is unwatched): each level holds a descriptor
// while the folders below it are watched.
constexpr int deepest_watched = 256;

std::string joined(const std::string &relative, std::string_view name) {
    return relative.empty() ? std::string(name) : relative + "/" + std::string(name);
}

// The subfolders of the open folder `fd`, links left out, read from its
// start (the root, held open, is read again at each resync). A folder that
// cannot be read whole gives the names read before the failure: the rounds
// find what the watch missed.
std::vector<std::string> subfolders(int fd) {
    std::vector<std::string> names;
    static_cast<void>(ferncove_support::read_subfolder_names(fd, names));
    return names;
}

} // namespace

folder_watch::folder_watch(std::string root, bool include_dotfiles)
    : root_(std::move(root)), include_dotfiles_(include_dotfiles),
      inotify_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
      root_fd_(open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!root_fd_)
        throw failure(failure_kind::local_file,
                      "cannot read folder " + shown(root_) + ": " + std::strerror(errno));
    if (!inotify_)
        throw failure(failure_kind::resources,
                      "cannot follow the changes in " + shown(root_) + ": " + std::strerror(errno));
    note_original();
    watch_name_of_root();
    resync();
}

namespace {

std::string without_trailing_slash(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The path of the open folder `fd`, no link in it; "" when it has none.
std::string place_of(int fd) {
    std::error_code ec;
    const std::filesystem::path place =
        std::filesystem::canonical("/proc/self/fd/" + std::to_string(fd), ec);
    return ec ? std::string() : place.string();
}

} // namespace

void folder_watch::note_original() {
    struct stat st {};
    if (fstat(root_fd_.get(), &st) == 0)
        owner_ = st.st_uid;
    place_ = place_of(root_fd_.get());
    std::error_code ec;
    const std::filesystem::path given =
        std::filesystem::absolute(without_trailing_slash(root_), ec).lexically_normal();
    through_link_ = ec || without_trailing_slash(given.string()) != place_;
}

std::string folder_watch::leads_to() const {
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::canonical(root_, ec);
    return ec ? std::string() : target.string();
}

void folder_watch::let_go_of_all() {
    for (const auto &[wd, path] : paths_)
        inotify_rm_watch(inotify_.get(), wd);
    for (const auto &[wd, names] : name_holders_)
        inotify_rm_watch(inotify_.get(), wd);
    paths_.clear();
    name_holders_.clear();
    root_wd_ = -1;
}

reopening folder_watch::reopen() {
    // Only a path given through a link is opened through one; the place
    // reached is checked all the same.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (through_link_ ? 0 : O_NOFOLLOW);
    unique_fd fd(open(root_.c_str(), flags));
    if (!fd) {
        struct stat st {};
        if (lstat(root_.c_str(), &st) != 0)
            return reopening::nothing_there;
        if (S_ISLNK(st.st_mode))
            return reopening::elsewhere;
        return reopening::not_a_folder;
    }
    if (place_.empty() || place_of(fd.get()) != place_)
        return reopening::elsewhere;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0)
        return reopening::not_a_folder;
    if (st.st_uid != owner_)
        return reopening::other_owner;
    // The folder held may be back by now although the path was empty a
    // moment before: told as back, whichever look saw it.
    struct stat held {};
    const bool same =
        fstat(root_fd_.get(), &held) == 0 && held.st_dev == st.st_dev && held.st_ino == st.st_ino;
    let_go_of_all();
    root_fd_ = std::move(fd);
    watch_name_of_root();
    resync();
    return same ? reopening::back : reopening::reopened;
}

void folder_watch::watch_name_of_root() {
    std::vector<std::filesystem::path> paths;
    // As given, with no trailing '/': "site/" is the name "site" in ".".
    std::string given = root_;
    while (given.size() > 1 && given.back() == '/')
        given.pop_back();
    paths.emplace_back(given);
    std::error_code ec;
    const std::filesystem::path canonical =
        std::filesystem::canonical("/proc/self/fd/" + std::to_string(root_fd_.get()), ec);
    if (!ec)
        paths.push_back(canonical);
    for (const std::filesystem::path &path : paths) {
        const std::string name = path.filename().string();
        // "." stays the folder it is; "/" has nothing above it.
        if (name.empty() || name == "." || name == "..")
            continue;
        const std::string above = path.has_parent_path() ? path.parent_path().string() : ".";
        const int wd = inotify_add_watch(inotify_.get(), above.c_str(), name_events);
        if (wd < 0)
            continue; // the rounds still look before they run
        std::vector<std::string> &names = name_holders_[wd];
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    }
}

root_place folder_watch::where_root_is() const {
    struct stat held {};
    if (fstat(root_fd_.get(), &held) != 0 || held.st_nlink == 0)
        return root_place::gone;
    struct stat at {};
    if (stat(root_.c_str(), &at) != 0 || at.st_dev != held.st_dev || at.st_ino != held.st_ino)
        return root_place::elsewhere;
    return root_place::at_its_path;
}

bool folder_watch::relevant_name(std::string_view name) const {
    return include_dotfiles_ || !is_dot_name(name) || name == ignore_file_name;
}

void folder_watch::watch_tree(int parent, const std::string &name, const std::string &relative) {
    std::error_code error;
    const unique_fd fd = ferncove_support::open_segment(
        parent, name, ferncove_support::no_follow_folder_flags, error);
    if (!fd) {
        // Gone already, or made a link since: nothing to watch. Anything
        // else (no permission) leaves it unwatched; the rounds report it.
        if (error.value() != ENOENT && error.value() != ELOOP && error.value() != ENOTDIR)
            ++unwatched_;
        return;
    }
    const auto depth = static_cast<int>(std::count(relative.begin(), relative.end(), '/'));
    watch_below(fd.get(), relative, depth + 1);
}

// The watch is added before the entries are read: a subfolder made after
// the reading is then told by an event of this folder.
void folder_watch::watch_below(int folder, const std::string &relative, int depth) {
    if (depth > deepest_watched) {
        ++unwatched_;
        return;
    }
    // Through the open descriptor, so that no link on the path is followed.
    const std::string through = "/proc/self/fd/" + std::to_string(folder);
    const int wd = inotify_add_watch(inotify_.get(), through.c_str(), watched_events);
    if (wd < 0) {
        if (errno == ENOSPC)
            limit_reached_ = true;
        ++unwatched_;
        return;
    }
    paths_[wd] = relative;
    if (relative.empty())
        root_wd_ = wd;
    for (const std::string &name : subfolders(folder)) {
        if (!relevant_name(name) || name == ignore_file_name)
            continue;
        watch_tree(folder, name, joined(relative, name));
    }
}

bool folder_watch::resync() {
    std::unordered_map<int, std::string> before = std::move(paths_);
    paths_.clear();
    unwatched_ = 0;
    limit_reached_ = false;
    out_of_step_ = false;
    folder_moved_ = false;
    root_wd_ = -1;
    if (where_root_is() == root_place::at_its_path)
        watch_below(root_fd_.get(), "", 0);
    // Folders moved out of the tree, or gone, are watched no longer.
    for (const auto &[wd, path] : before) {
        if (paths_.count(wd) == 0)
            inotify_rm_watch(inotify_.get(), wd);
    }
    return root_wd_ >= 0;
}

watch_news folder_watch::read_events() {
    watch_news news;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = read(inotify_.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        const watch_news more = take(buffer, static_cast<std::size_t>(got));
        news.changed |= more.changed;
        news.overflow |= more.overflow;
        news.root_gone |= more.root_gone;
    }
    return news;
}

watch_news folder_watch::take(const char *data, std::size_t size) {
    watch_news news;
    std::size_t at = 0;
    while (at < size) {
        inotify_event event{};
        if (size - at < sizeof event) {
            // A record cut short: what it said is lost, so count it as lost.
            news.overflow = true;
            break;
        }
        std::memcpy(&event, data + at, sizeof event);
        if (size - at - sizeof event < event.len) {
            news.overflow = true;
            break;
        }
        const char *name_bytes = data + at + sizeof event;
        const std::string_view name(name_bytes, strnlen(name_bytes, event.len));
        at += sizeof event + event.len;

        if ((event.mask & IN_Q_OVERFLOW) != 0) {
            // Folders made meanwhile may have gone unwatched.
            news.overflow = true;
            out_of_step_ = true;
            continue;
        }
        if (const auto holder = name_holders_.find(event.wd); holder != name_holders_.end()) {
            if ((event.mask & IN_IGNORED) != 0) {
                name_holders_.erase(holder);
            } else if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0 ||
                       std::find(holder->second.begin(), holder->second.end(), name) !=
                           holder->second.end()) {
                news.root_gone = true;
                news.changed = true;
            }
            continue;
        }
        if ((event.mask & IN_IGNORED) != 0) {
            // The watch is gone: its folder was deleted, or unmounted.
            if (paths_.erase(event.wd) != 0 && event.wd == root_wd_) {
                root_wd_ = -1;
                news.root_gone = true;
                news.changed = true;
            }
            continue;
        }
        const auto found = paths_.find(event.wd);
        if (found == paths_.end()) {
            // A watch let go of by a resync: its folder is no longer below
            // the root, or a later watch stands for it.
            continue;
        }
        if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
            if (event.wd == root_wd_) {
                news.root_gone = true;
                news.changed = true;
            } else if ((event.mask & IN_MOVE_SELF) != 0) {
                // Moved within the tree or out of it: its path, and those
                // below it, are no longer the ones known.
                out_of_step_ = true;
                folder_moved_ = true;
            }
            continue;
        }
        if (name.empty()) {
            news.changed = true; // the folder's own rights or times
            continue;
        }
        if (!relevant_name(name))
            continue;
        news.changed = true;
        if ((event.mask & IN_ISDIR) == 0)
            continue;
        if ((event.mask & IN_MOVED_FROM) != 0) {
            out_of_step_ = true;
            folder_moved_ = true;
        }
        if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0 && name != ignore_file_name) {
            const std::string parent_path = found->second;
            // The parent is reached from the root again, without links.
            std::error_code error;
            const unique_fd parent =
                ferncove_support::open_folder_below(root_fd_.get(), parent_path, error);
            if (parent)
                watch_tree(parent.get(), std::string(name), joined(parent_path, name));
            else
                out_of_step_ = true;
        }
    }
    return news;
}

} // namespace ferncove_cli
