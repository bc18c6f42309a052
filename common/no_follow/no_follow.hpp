// Reaching files below a held folder without ever following a link.
//
// Every step of a path is opened relative to the folder before it (openat),
// folders with O_NOFOLLOW | O_DIRECTORY, so a link anywhere on the way, or
// a folder swapped for a link since it was looked at, ends the lookup
// instead of leading outside. Paths here are relative and '/'-separated.
//
// Failures come back as an error code (the errno of the step that failed)
// with an invalid descriptor, so that a missing file is an ordinary answer.
// A link met at any step is ELOOP: O_NOFOLLOW says so for a file, and a
// folder step, whose O_DIRECTORY sees the link as ENOTDIR first, is looked
// at again so that a link reads the same there.
#pragma once

#include "folder_names.hpp"
#include "unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

namespace ferncove_support {

// A folder on the way. O_NONBLOCK: nothing that is not a folder is opened
// by it, and should that ever change, a FIFO does not wait for a writer.
inline constexpr int no_follow_folder_flags =
    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
// A file to read: a FIFO swapped in does not block the open, nor does a
// terminal become the process's own.
inline constexpr int no_follow_file_flags =
    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Whether `name` is one step of a path: not empty, ".", ".." and without '/'.
bool is_path_segment(std::string_view name);

// Opens the entry `name` of the open folder `folder` with `flags`, which
// hold O_NOFOLLOW. A name that is no path segment is EINVAL; a link there
// is ELOOP.
unique_fd open_segment(int folder, std::string_view name, int flags, std::error_code &error);

// Opens a trusted folder given by the user or the operator (such as the
// state folder). Links in this path are their choice and are followed.
unique_fd open_trusted_folder(const std::filesystem::path &folder, std::error_code &error);

// Opens the open folder `folder` again, as a descriptor of its own (a copy
// made by dup would share the position of every reading of its names).
unique_fd reopen_folder(int folder, std::error_code &error);

// Opens the folder `path` below `base` ("" is `base` itself).
unique_fd open_folder_below(int base, std::string_view path, std::error_code &error);

// The folder that holds the last segment of `path`, opened, and that
// segment's name.
struct parent_folder {
    unique_fd folder;
    std::string name;
};
parent_folder open_parent_below(int base, std::string_view path, std::error_code &error);

// lstat of `path` below `base`: a link at the end is described, not followed.
bool stat_below(int base, std::string_view path, struct stat &info, std::error_code &error);

// Opens a regular file for reading. Anything else (a folder, a link, a FIFO,
// a device) is refused without being opened, with EINVAL.
unique_fd open_regular_file_below(int base, std::string_view path, std::error_code &error);

// Removes the entry `name` of the folder `folder`, a folder with everything
// in it; links inside are removed, never followed. Missing is no failure.
void remove_tree_at(int folder, const std::string &name, std::error_code &error);

// Calls `visit` for every entry below `folder`, a folder before what it
// holds, with the entry's path relative to `folder` and its lstat. Folders
// are entered without following links; nothing else is opened.
using entry_visitor = std::function<void(const std::string &path, const struct stat &info)>;
void walk_below(int folder, const entry_visitor &visit, std::error_code &error);

// A folder found by kept_folders, held open as long as this is, whether or
// not the kept_folders still keeps it.
class held_folder {
  public:
    held_folder() = default;
    // The base folder itself, which its owner keeps open.
    explicit held_folder(int base) : fd_(base) {}
    explicit held_folder(std::shared_ptr<const unique_fd> opened)
        : owner_(std::move(opened)), fd_(owner_->get()) {}

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    std::shared_ptr<const unique_fd> owner_;
    int fd_ = -1;
};

// The folders below `base` opened so far, kept open by their path ("" is
// `base`) so that many paths in the same folders cost one walk to each
// folder rather than one per path. A folder is opened step by step from its
// nearest kept ancestor, as open_folder_below() does, so no link is
// followed; what is kept is the folder itself, which a link put in its
// place later does not change. At most `most_kept` are kept, the oldest let
// go of first; one let go of is reached again step by step. Safe to use
// from several threads. A folder moved or removed through another path is
// still found by its old one: keep them only while nothing else moves them,
// such as for the span of one request that moves nothing it looks up again.
class kept_folders {
  public:
    static constexpr std::size_t no_limit = std::numeric_limits<std::size_t>::max();

    // `base` must stay open while this lives.
    explicit kept_folders(int base, std::size_t most_kept = no_limit)
        : base_(base), most_kept_(most_kept) {}
    kept_folders(const kept_folders &) = delete;
    kept_folders &operator=(const kept_folders &) = delete;

    // The folder `path` ("" for `base`), or none with `error`.
    held_folder folder(std::string_view path, std::error_code &error) const;
    // The folder that holds the last segment of `path`, or none with
    // `error`; `name` receives that segment.
    held_folder parent(std::string_view path, std::string &name, std::error_code &error) const;
    // lstat of `path`, as stat_below() does.
    bool stat(std::string_view path, struct stat &info, std::error_code &error) const;

  private:
    void keep(std::string path, const std::shared_ptr<const unique_fd> &fd) const;

    int base_;
    std::size_t most_kept_;
    mutable std::mutex mutex_; // guards what follows
    mutable std::unordered_map<std::string, std::shared_ptr<const unique_fd>> kept_;
    mutable std::deque<std::string> kept_order_; // oldest first
};

} // namespace ferncove_support
