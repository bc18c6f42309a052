// Finding files below a trusted folder without ever following a link.
//
// Every step of a path is opened relative to the folder before it (openat),
// folders with O_NOFOLLOW | O_DIRECTORY, so a link anywhere on the way, or
// a folder swapped for a link while a request runs, ends the lookup with
// ELOOP or ENOTDIR instead of leading outside. Paths here are relative and
// '/'-separated; checking them for "..", empty segments and the like is
// the caller's work (name_checks.hpp), done before they get here.
//
// Failures come back as an error code (the errno of the step that failed)
// with an invalid descriptor, so that a missing file is an ordinary answer.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "unique_fd.hpp"

namespace ferncove_emulator {

using ferncove_support::unique_fd;

// Opens a trusted folder given by the operator (such as the state folder).
// Links in this path are the operator's choice and are followed.
unique_fd open_trusted_folder(const std::filesystem::path &folder, std::error_code &error);

// Opens the folder `path` below `base` ("" is `base` itself).
unique_fd open_folder_below(int base, std::string_view path, std::error_code &error);

// The folder that holds the last segment of `path`, opened, and that
// segment's name.
struct parent_folder {
    unique_fd folder;
    std::string name;
};
parent_folder open_parent_below(int base, std::string_view path, std::error_code &error);

// The folders below `base` that one request opens, each opened once and
// kept by its path ("" is `base`), so that many paths in the same folders
// cost one walk from `base` to each folder rather than one per path. A
// folder is looked up from its nearest open ancestor, each step opened as
// open_folder_below() does, so a link is never followed; what is kept is
// the folder itself, which a link put in its place later does not change.
// Only for the span of one request: a folder moved or removed by the
// request itself must not be looked up again through its old path.
class folder_cache {
  public:
    explicit folder_cache(int base) : base_(base) {}
    folder_cache(const folder_cache &) = delete;
    folder_cache &operator=(const folder_cache &) = delete;

    // The folder `path` ("" for `base`), or -1 with `error`.
    int folder(std::string_view path, std::error_code &error);
    // The folder that holds the last segment of `path`, or -1 with
    // `error`; `name` receives that segment.
    int parent(std::string_view path, std::string &name, std::error_code &error);
    // lstat of `path`, as stat_below() does.
    bool stat(std::string_view path, struct stat &info, std::error_code &error);

  private:
    int base_;
    std::unordered_map<std::string, unique_fd> open_;
};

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

} // namespace ferncove_emulator
