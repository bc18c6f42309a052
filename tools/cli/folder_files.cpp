/*
 * Opens files below a folder by descriptor, starting from the folder opened at construction. The
 * plain way, open, goes down one path part at a time and refuses links; open_folder keeps a
 * bounded number of the folders it passes, under a mutex, for later calls to start from. For a
 * link that was followed, open_followed instead compares device and inode with what the walk
 * recorded. An entry that is no longer what was found is reported as changed_entry, other trouble
 * as read_failure. opener_below picks the way for each file.
 */
#include "folder_files.hpp"

#include "failure.hpp"
#include "local_file.hpp"
#include "terminal_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace fs = std::filesystem;

namespace ferncove_cli {

namespace {

// O_NOFOLLOW guards only the last part of a path, which is why open_step is given a single name at
// a time.
constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// O_NONBLOCK keeps the opening of a FIFO from waiting for a writer; the type is checked only once
// the file is open.
constexpr int file_flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
// The reopening of a file found with O_PATH, through its /proc link.
constexpr int reopen_flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// A failed look counts as no link, so fail_step goes on to report the error it was given. That
// error is passed by value because this call may change errno.
bool is_link_at(int folder, const std::string &name) {
    struct stat st {};
    return fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// O_NOFOLLOW meets a link at the end as ELOOP; O_DIRECTORY may see one as
// ENOTDIR first, so that case is looked at again.
[[noreturn]] void fail_step(int folder, const std::string &name, int error) {
    if (error == ELOOP || (error == ENOTDIR && is_link_at(folder, name)))
        throw changed_entry(std::string(became_a_link));
    if (error == ENAMETOOLONG)
        throw changed_entry(std::string(path_too_long));
    throw read_failure(std::strerror(error));
}

// O_NOFOLLOW does not stop "..", which would climb out of the folder without any link. An empty
// part comes from a path such as "a//b".
void check_segment(const std::string &name) {
    if (name.empty() || name == "." || name == "..")
        throw read_failure("the path holds an empty, '.' or '..' part");
}

unique_fd open_step(int folder, const std::string &name, int flags) {
    check_segment(name);
    unique_fd fd(openat(folder, name.c_str(), flags));
    if (!fd)
        fail_step(folder, name, errno);
    return fd;
}

// The /proc link names the folder that is really open, even if `path` has come to lead elsewhere;
// the path itself is resolved only when /proc gives no answer.
fs::path canonical_of_open_folder(int fd, const std::string &path) {
    std::error_code ec;
    fs::path canonical = fs::canonical("/proc/self/fd/" + std::to_string(fd), ec);
    if (ec)
        canonical = fs::canonical(path, ec);
    if (ec)
        throw failure(failure_kind::local_file,
                      "cannot read folder " + shown(path) + ": " + ec.message());
    return canonical;
}

} // namespace

folder_files::folder_files(const std::string &folder) : path_(folder) {
    // No O_NOFOLLOW here: the folder named by the user may itself be a link. Only what lies below
    // it is held to the stricter flags.
    folder_.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_ && errno == ENOTDIR)
        throw failure(failure_kind::local_file, shown(folder) + " is not a folder");
    if (!folder_)
        throw failure(failure_kind::local_file,
                      "cannot read folder " + shown(folder) + ": " + std::strerror(errno));
    canonical_ = canonical_of_open_folder(folder_.get(), folder);
}

folder_files::folder_files(const std::string &folder, int open_folder) : path_(folder) {
    // Opened again rather than copied: a copy would share the position of
    // every reading of the folder's entries with the descriptor it copies.
    folder_.reset(openat(open_folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_)
        throw failure(failure_kind::local_file,
                      "cannot read folder " + shown(folder) + ": " + std::strerror(errno));
    canonical_ = canonical_of_open_folder(folder_.get(), folder);
}

// "docs/old/a.md" gives the open folder docs/old and the name "a.md". A path without '/' leaves
// the folder unset, and the callers supply the root's descriptor for that case.
folder_files::parent folder_files::open_parent(std::string_view relative) const {
    parent found;
    const std::size_t slash = relative.rfind('/');
    if (slash != std::string_view::npos) {
        found.folder = open_folder(relative.substr(0, slash));
        relative.remove_prefix(slash + 1);
    }
    found.name = relative;
    check_segment(found.name);
    return found;
}

std::shared_ptr<const unique_fd> folder_files::open_folder(std::string_view relative) const {
    // The nearest folder on the way that is kept open, and what is left of
    // the path below it.
    std::shared_ptr<const unique_fd> from;
    std::size_t done = 0;
    {
        const std::lock_guard lock(kept_mutex_);
        // Longest prefix first: "a/b/c" is looked up as "a/b/c", then "a/b", then "a".
        for (std::size_t end = relative.size();;) {
            const auto kept = kept_.find(std::string(relative.substr(0, end)));
            if (kept != kept_.end()) {
                from = kept->second;
                // The start of the next part. When the whole path was kept this is one past its
                // size, which the check after the lock takes as nothing left to open.
                done = end + 1;
                break;
            }
            const std::size_t slash = relative.rfind('/', end - 1);
            // With a leading '/' no prefix is left to try; the loop below then meets the empty
            // first part, and check_segment refuses it.
            if (slash == std::string_view::npos || slash == 0)
                break;
            end = slash;
        }
    }
    if (done > relative.size())
        return from;
    // With "a" kept, "a/b/c" starts at 2: b is opened from a and kept as "a/b", then c from b. The
    // mutex is not held while opening, so two threads may open the same folder at once; keep
    // settles which one stays.
    for (;;) {
        const std::size_t slash = relative.find('/', done);
        const std::size_t end = slash == std::string_view::npos ? relative.size() : slash;
        from = std::make_shared<const unique_fd>(
            open_step(from ? from->get() : folder_.get(),
                      std::string(relative.substr(done, end - done)), folder_flags));
        keep(std::string(relative.substr(0, end)), from);
        if (end == relative.size())
            return from;
        done = end + 1;
    }
}

void folder_files::keep(std::string relative, const std::shared_ptr<const unique_fd> &fd) const {
    const std::lock_guard lock(kept_mutex_);
    // Another thread kept this path first. Its descriptor stays, the caller uses its own, and the
    // order list gets no second entry for the key.
    if (!kept_.emplace(relative, fd).second)
        return;
    kept_order_.push_back(std::move(relative));
    // The folder added first goes first, however often it is used. Erasing drops only the map's
    // share, so a caller still holding the folder keeps it open.
    if (kept_order_.size() > most_kept_folders) {
        kept_.erase(kept_order_.front());
        kept_order_.pop_front();
    }
}

opened_file folder_files::open(std::string_view relative) const {
    const parent above = open_parent(relative);
    unique_fd file = open_step(above.fd(folder_.get()), above.name, file_flags);
    struct stat st {};
    // Asked of the descriptor, not the path, so type and identity belong to the very file that
    // will be read.
    if (fstat(file.get(), &st) != 0)
        throw read_failure(std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        throw read_failure("not a regular file");
    return {std::move(file), identity_from(st)};
}

opened_file folder_files::open_followed(std::string_view relative,
                                        const file_identity &walked) const {
    // O_PATH finds the file without opening it for reading, so a FIFO or device now in its place
    // is not touched before the comparison. Links are followed here, and the identity check
    // decides whether the result counts.
    const unique_fd found(openat(folder_.get(), std::string(relative).c_str(), O_PATH | O_CLOEXEC));
    if (!found && errno == ENAMETOOLONG)
        throw changed_entry(std::string(path_too_long));
    if (!found && errno == ELOOP)
        throw changed_entry(std::string(link_changed));
    if (!found)
        throw read_failure(std::strerror(errno));
    struct stat st {};
    if (fstat(found.get(), &st) != 0)
        throw read_failure(std::strerror(errno));
    // Inode numbers are unique only within one file system, so the device must match too.
    if (st.st_dev != walked.device || st.st_ino != walked.inode)
        throw changed_entry(std::string(link_changed));
    // Going through the descriptor's /proc link reaches the file just compared; opening the path
    // again could meet another.
    unique_fd file(::open(("/proc/self/fd/" + std::to_string(found.get())).c_str(), reopen_flags));
    if (!file || fstat(file.get(), &st) != 0)
        throw read_failure(std::strerror(errno));
    // The same inode, so still a regular file, unless /proc reopened another.
    if (!S_ISREG(st.st_mode) || st.st_dev != walked.device || st.st_ino != walked.inode)
        throw changed_entry(std::string(link_changed));
    return {std::move(file), identity_from(st)};
}

void folder_files::require_link(std::string_view relative, const std::string &target) const {
    const parent above = open_parent(relative);
    // One byte more than expected, so a longer target shows: for "a.md" the buffer is 5, and a
    // link to "a.md2" gives 5 instead of 4.
    std::string text(target.size() + 1, '\0');
    const ssize_t got =
        readlinkat(above.fd(folder_.get()), above.name.c_str(), text.data(), text.size());
    // EINVAL is how readlinkat reports an entry that is no link; it falls through to the
    // changed_entry below.
    if (got < 0 && errno != EINVAL)
        fail_step(above.fd(folder_.get()), above.name, errno);
    // Not a link any more, or one that leads elsewhere (a longer text fills
    // the buffer).
    if (got < 0 || static_cast<std::size_t>(got) != target.size() ||
        text.compare(0, target.size(), target) != 0)
        throw changed_entry(std::string(link_changed));
}

failure unreadable_file(const local_file &file, const read_failure &reason) {
    return failure(failure_kind::local_file,
                   "cannot read " + shown(file.local_path) + ": " + reason.what());
}

opened_file open_as_named(std::size_t, const local_file &file) {
    return {open_regular_file(file.local_path)};
}

file_opener opener_below(const folder_files &folder) {
    // Holds the folder by reference, so the folder must outlive the opener. A file marked as
    // followed must carry the identity the walk recorded, since it is read unchecked.
    return [&folder](std::size_t, const local_file &file) {
        // A link is sent with its target's content as long as it is the
        // link the walk found; its target is opened by the path the walk
        // resolved, with no link followed.
        if (file.followed)
            return folder.open_followed(file.path_in_folder, *file.walked);
        if (!file.link_target.empty())
            folder.require_link(file.remote_name, file.link_target);
        return folder.open(file.path_in_folder);
    };
}

} // namespace ferncove_cli
