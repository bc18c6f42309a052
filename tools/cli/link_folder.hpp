// The private folder that holds the links handed to the library for the
// files of a request (see prepared_request.hpp).
//
// It is made in the first place that can hold it, and held open from the
// moment it is made: whatever is made or removed in it, and every path
// handed to the library, goes through that descriptor
// (/proc/self/fd/<descriptor>/...), never through the place's name for
// it. Another user who can rename entries in the place (a shared $TMPDIR
// without the sticky bit) can move the folder's name away or put another
// folder in its place: that changes nothing of what is sent or removed.
//
// The descriptor also holds an flock(2) on the folder for as long as it is
// in use, which the system lets go when the process ends however it ends:
// a folder of this user that no process holds so is a folder left behind
// (by a kill -9, a second Ctrl-C), and the next push removes it.
#pragma once

#include "unique_fd.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace ferncove_cli {

struct link_place {
    std::string path;
    bool from_tmpdir = false; // named as $TMPDIR's in what is said
};

// The places tried for the folder, in order: `tmpdir` (the value of
// $TMPDIR) when it is set and not empty, else /dev/shm, as making and
// removing a link in memory costs far less than on a journalled disk;
// then /tmp.
std::vector<link_place> link_places(const char *tmpdir);

class link_folder {
  public:
    // Makes the folder in the first of `places` where a folder and a link
    // in it can be made, removing the folders left behind in each place
    // tried. Throws failure (local_file) naming each place tried and why
    // it could not be used.
    explicit link_folder(const std::vector<link_place> &places);
    ~link_folder();
    link_folder(const link_folder &) = delete;
    link_folder &operator=(const link_folder &) = delete;

    int descriptor() const { return folder_.get(); }
    // The folder as the library is to reach it: "/proc/self/fd/N".
    const std::string &through() const { return through_; }
    // The place it was made in.
    const std::string &place() const { return place_; }
    // When a place before it could not be used: which one, and why.
    const std::optional<std::string> &fallback() const { return fallback_; }

  private:
    ferncove_support::unique_fd place_fd_;
    ferncove_support::unique_fd folder_;
    std::string place_;
    std::string name_; // its name in the place
    std::string through_;
    std::optional<std::string> fallback_;
};

// The folders of this user in the open folder `place` that were made by a
// link_folder whose process is gone (their lock is free) are removed, with
// everything in them, without following a link; folders of other users,
// and those a live process holds, are left alone. Gives how many went.
std::size_t remove_left_behind(int place);

} // namespace ferncove_cli
