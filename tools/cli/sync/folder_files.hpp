// Opening the files of a pushed folder so that what is read is inside it:
// the folder is opened once, and each file below it is reached segment by
// segment from that descriptor without following any link. Anyone who can
// write into the folder may swap a file or a folder on its path for a link
// to a file only the pushing user can read; such an open fails instead of
// reaching that file.
#pragma once

#include "base/file_identity.hpp"
#include "base/file_reading.hpp"
#include "base/local_file.hpp"
#include "no_follow.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ferncove_cli {

// An entry that is no longer what the walk found, such as a file or folder
// that has become a link since, or a file that holds the API key when it is
// opened: it is left out, with this reason, rather than failing the push.
class changed_entry : public read_failure {
  public:
    explicit changed_entry(const std::string &reason, left_out_kind kind = left_out_kind::link)
        : read_failure(reason), kind_(kind) {}
    left_out_kind kind() const { return kind_; }

  private:
    left_out_kind kind_;
};

// The reasons given for such entries.
inline constexpr std::string_view became_a_link = "changed into a link since the folder was read";
inline constexpr std::string_view path_too_long = "path too long";
inline constexpr std::string_view link_changed = "the link was changed since the folder was read";

// A file opened to be read, with its identity as the look that found it a
// regular file saw it; none when the opener took no such look (the caller
// then takes one).
struct opened_file {
    unique_fd fd;
    std::optional<file_identity> identity = {};
    explicit operator bool() const { return static_cast<bool>(fd); }
};

class folder_files {
  public:
    // Opens `folder`; links in its own path are the user's choice and are
    // followed. Throws failure (local_file) when it is no folder or cannot
    // be opened.
    explicit folder_files(const std::string &folder);
    // The folder open as `open_folder` (a copy of that descriptor is
    // taken), shown as `folder`, whose path is not looked at: push --watch
    // reads the folder it opened at its start in each round.
    folder_files(const std::string &folder, int open_folder);

    int descriptor() const { return folder_.get(); }
    // The folder's path as the user gave it, for what is shown.
    const std::string &path() const { return path_; }
    // The folder's own path with no link in it, as opened.
    const std::filesystem::path &canonical() const { return canonical_; }

    // Opens the regular file at `relative` ('/'-separated) below the
    // folder: every folder on the way with O_DIRECTORY | O_NOFOLLOW, the
    // file itself with O_NOFOLLOW | O_NONBLOCK (a FIFO cannot block), so no
    // link is followed anywhere. An empty, "." or ".." part is refused.
    // Throws changed_entry when a part has become a link or the path is too
    // long, and read_failure for anything else (a missing file, no
    // permission, not a regular file). The identity is that of the
    // fstat(2) that saw a regular file.
    opened_file open(std::string_view relative) const;

    // Opens the regular file at `relative` below the folder with every link
    // on the way followed (push --follow-links), as long as it is the file
    // `walked` names by device and inode: what the path leads to is looked
    // at first (O_PATH), so nothing but that file is ever opened to be read.
    // Throws changed_entry when the path leads elsewhere now, loops or is
    // too long, and read_failure for anything else.
    opened_file open_followed(std::string_view relative, const file_identity &walked) const;

    // Throws changed_entry unless the entry at `relative` (reached as open()
    // reaches a file) is still a link holding `target`, and read_failure
    // when it cannot be looked at.
    void require_link(std::string_view relative, const std::string &target) const;

  private:
    // The folder that holds the last part of `relative`, which goes to
    // `name`; throws as open() does.
    ferncove_support::held_folder parent_of(std::string_view relative, std::string &name) const;

    std::string path_;
    unique_fd folder_;
    std::filesystem::path canonical_;
    // Subfolders opened so far, kept open so that the files of one folder
    // do not each walk the path to it again; the oldest are let go of first.
    static constexpr std::size_t most_kept_folders = 64;
    ferncove_support::kept_folders kept_;
};

// How the files to hash or send are opened: `index` is the file's place in
// the list being hashed or sent. Throws read_failure (or changed_entry).
using file_opener = std::function<opened_file(std::size_t index, const local_file &file)>;

// The failure (local_file) for `file` that cannot be read: "cannot read
// NAME: REASON".
class failure;
failure unreadable_file(const local_file &file, const read_failure &reason);

// A file as the user named it, links followed (upload's files).
opened_file open_as_named(std::size_t index, const local_file &file);

// A file of the walk below `folder`, by its path in the folder (a link: once
// it is seen to be the link walked; one reached through a link followed: by
// its path, links followed, as the file walked); `folder` must outlive the
// opener.
file_opener opener_below(const folder_files &folder);

} // namespace ferncove_cli
