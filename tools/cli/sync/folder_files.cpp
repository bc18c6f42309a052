/*
 * Opens the files of a pushed folder through a descriptor held on that folder, so that renaming or
 * replacing the folder's path does not redirect later opens. A relative path goes through
 * parent_of(), which checks its parts and gets the parent folder, and open() then opens the last
 * name there. Files reached through followed links take open_followed() instead, which compares
 * device and inode with what the walk saw. An entry that is no longer what the walk found throws
 * changed_entry, and other trouble throws read_failure. opener_below() picks the route for each
 * file.
 */
#include "sync/folder_files.hpp"

#include "base/failure.hpp"
#include "base/local_file.hpp"
#include "base/terminal_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace fs = std::filesystem;

namespace ferncove_cli {

namespace {

using ferncove_support::held_folder;

// The reopening of a file found with O_PATH, through its /proc link.
constexpr int reopen_flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// An open that follows no links reports one as ELOOP, so that error means a link now stands on the
// path.
[[noreturn]] void fail_step(const std::error_code &error) {
    if (error.value() == ELOOP)
        throw changed_entry(std::string(became_a_link));
    if (error.value() == ENAMETOOLONG)
        throw changed_entry(std::string(path_too_long));
    throw read_failure(std::strerror(error.value()));
}

// Every part of `relative` is a name: an empty, "." or ".." part is refused
// before anything is opened.
void check_segments(std::string_view relative) {
    // A trailing slash leaves `start` at the end of the text, which gives one last empty part;
    // "a/", "a//b" and the empty path are therefore all refused.
    for (std::size_t start = 0;;) {
        const std::size_t slash = relative.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? relative.size() : slash;
        if (!ferncove_support::is_path_segment(relative.substr(start, end - start)))
            throw read_failure("the path holds an empty, '.' or '..' part");
        if (end == relative.size())
            return;
        start = end + 1;
    }
}

// The /proc link names the folder the descriptor holds, even if `path` leads elsewhere by now.
// Resolving `path` itself is only the fallback, for when that link cannot be resolved.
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

namespace {

unique_fd open_pushed_folder(const std::string &folder) {
    std::error_code error;
    unique_fd fd = ferncove_support::open_trusted_folder(folder, error);
    if (!fd && error.value() == ENOTDIR)
        throw failure(failure_kind::local_file, shown(folder) + " is not a folder");
    if (!fd)
        throw failure(failure_kind::local_file,
                      "cannot read folder " + shown(folder) + ": " + error.message());
    return fd;
}

unique_fd reopen_pushed_folder(const std::string &folder, int open_folder) {
    std::error_code error;
    unique_fd fd = ferncove_support::reopen_folder(open_folder, error);
    if (!fd)
        throw failure(failure_kind::local_file,
                      "cannot read folder " + shown(folder) + ": " + error.message());
    return fd;
}

} // namespace

// canonical_ and kept_ are built from folder_'s descriptor, so folder_ must be declared before
// them in the class.
folder_files::folder_files(const std::string &folder)
    : path_(folder), folder_(open_pushed_folder(folder)),
      canonical_(canonical_of_open_folder(folder_.get(), folder)),
      kept_(folder_.get(), most_kept_folders) {}

// Opened again rather than copied: a copy would share the position of every
// reading of the folder's entries with the descriptor it copies.
folder_files::folder_files(const std::string &folder, int open_folder)
    : path_(folder), folder_(reopen_pushed_folder(folder, open_folder)),
      canonical_(canonical_of_open_folder(folder_.get(), folder)),
      kept_(folder_.get(), most_kept_folders) {}

// Returns the folder that holds the last part of `relative` and puts that part in `name`. The
// caller keeps the returned folder for as long as it uses its descriptor.
ferncove_support::held_folder folder_files::parent_of(std::string_view relative,
                                                      std::string &name) const {
    check_segments(relative);
    std::error_code error;
    ferncove_support::held_folder above = kept_.parent(relative, name, error);
    if (!above)
        fail_step(error);
    return above;
}

opened_file folder_files::open(std::string_view relative) const {
    std::string name;
    const held_folder above = parent_of(relative, name);
    std::error_code error;
    unique_fd file = ferncove_support::open_segment(above.get(), name,
                                                    ferncove_support::no_follow_file_flags, error);
    if (!file)
        fail_step(error);
    struct stat st {};
    // Asked of the open descriptor, not of the path, so the type check and the returned identity
    // belong to the very file that will be read.
    if (fstat(file.get(), &st) != 0)
        throw read_failure(std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        throw read_failure("not a regular file");
    return {std::move(file), identity_from(st)};
}

opened_file folder_files::open_followed(std::string_view relative,
                                        const file_identity &walked) const {
    // O_PATH finds the file without opening it for reading, so a FIFO or device put in its place
    // is not touched before the check below. Links on the way are followed here.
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
    // An inode number is unique only within one device, so both must match.
    if (st.st_dev != walked.device || st.st_ino != walked.inode)
        throw changed_entry(std::string(link_changed));
    // Going through the held descriptor avoids walking the path a second time, when it could lead
    // elsewhere. O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOCTTY keeps a terminal
    // from becoming the controlling one.
    unique_fd file(::open(("/proc/self/fd/" + std::to_string(found.get())).c_str(), reopen_flags));
    if (!file || fstat(file.get(), &st) != 0)
        throw read_failure(std::strerror(errno));
    // The same inode, so still a regular file, unless /proc reopened another.
    if (!S_ISREG(st.st_mode) || st.st_dev != walked.device || st.st_ino != walked.inode)
        throw changed_entry(std::string(link_changed));
    return {std::move(file), identity_from(st)};
}

// Checks that the entry is still a link with exactly the text `target`; it opens only the folders
// above it, not what the link leads to.
void folder_files::require_link(std::string_view relative, const std::string &target) const {
    std::string name;
    const held_folder above = parent_of(relative, name);
    // readlinkat() cuts a long text short without an error, so one spare byte shows the
    // difference: for a target of 3 bytes, a longer link returns 4 and fails the length test.
    std::string text(target.size() + 1, '\0');
    const ssize_t got = readlinkat(above.get(), name.c_str(), text.data(), text.size());
    // EINVAL means the entry is there but is not a link, which is told as a changed link below,
    // not as a read error.
    if (got < 0 && errno != EINVAL)
        fail_step(std::error_code(errno, std::generic_category()));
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

// The index is not used, and only the descriptor is filled in; the rest of opened_file keeps its
// defaults.
opened_file open_as_named(std::size_t, const local_file &file) {
    return {open_regular_file(file.local_path)};
}

file_opener opener_below(const folder_files &folder) {
    // The opener keeps a reference, so `folder` must outlive it. A file marked `followed` must
    // have `walked` set, since it is dereferenced without a test.
    return [&folder](std::size_t, const local_file &file) {
        // A link is sent with its target's content as long as it is the
        // link the walk found; its target is opened by the path the walk
        // resolved, with no link followed.
        if (file.followed)
            return folder.open_followed(file.path_in_folder, *file.walked);
        // For a link, remote_name is where the link itself stands and path_in_folder is what gets
        // opened. The link is checked first, so a changed one is reported before its old target is
        // opened.
        if (!file.link_target.empty())
            folder.require_link(file.remote_name, file.link_target);
        return folder.open(file.path_in_folder);
    };
}

} // namespace ferncove_cli
