// Watching a pushed folder and every folder below it with inotify, to know
// when to push again. The watch only says that something changed (or that
// it cannot tell what did); what changed is found by walking the folder,
// so a lost event can cost a round but never a change.
#pragma once

#include "unique_fd.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ferncove_cli {

// What a batch of events tells.
struct watch_news {
    bool changed = false;  // an entry that push may send or delete changed
    bool overflow = false; // the kernel's queue overflowed: events were lost
    // The folder itself, or what its path names, was deleted, moved or
    // replaced: its path may lead elsewhere now (see where_root_is()).
    bool root_gone = false;
    bool operator==(const watch_news &) const = default;
};

// Where the folder watched stands against the path it was opened by.
enum class root_place {
    at_its_path, // the path leads to it still
    gone,        // it was deleted
    elsewhere,   // moved, or its path replaced (by a link, another folder)
};

// What a look at the folder's path found, once the folder watched had
// left it.
enum class reopening {
    back,          // the folder watched, back at its path
    reopened,      // another folder there, now the one watched
    nothing_there, // nothing at the path (yet)
    elsewhere,     // the path leads through a link, or to another place
    other_owner,   // a folder of another user
    not_a_folder,  // a file, or a folder that cannot be opened
};

class folder_watch {
  public:
    // Opens `root` (links in its own path followed, as push takes it) and
    // holds it open: that folder is the one watched from then on, wherever
    // its path leads later. Watches it and every folder below it, each
    // reached from its parent without following a link, and the folder
    // above it for what happens to its name there. Dot-folders are not
    // watched unless `include_dotfiles`, and events for dot-names are
    // ignored then, but for .ferncoveignore. Throws failure (local_file)
    // when the folder cannot be opened, and failure (resources) when no
    // inotify instance can be made.
    folder_watch(std::string root, bool include_dotfiles);

    // The inotify descriptor, to wait on with poll(2); non-blocking.
    int descriptor() const { return inotify_.get(); }
    // The folder watched, as opened at the start.
    int root_descriptor() const { return root_fd_.get(); }
    // Whether the path the folder was opened by still leads to it (links
    // followed, as when it was opened).
    root_place where_root_is() const;

    // Once the folder has left its path (where_root_is() is not
    // at_its_path): takes the folder now at the path as the one watched,
    // when it is one the user made there as they made the first. It must
    // be a folder, opened without following a link in the path unless the
    // first was reached through one, whose place with no link in it is
    // that of the first (so a link put at the path, or on the way to it,
    // is not followed elsewhere), and whose owner is the first's. The
    // folder watched before is let go of; every folder below the new one
    // is watched.
    reopening reopen();
    // Where the path leads now, links followed ("" when nowhere).
    std::string leads_to() const;

    // Reads every event queued now and takes them.
    watch_news read_events();

    // Takes `size` bytes of inotify_event records, as read(2) gives them.
    // A folder created or moved in is watched at once, with every folder
    // below it; a folder moved within the tree leaves the paths known for
    // it wrong, which the next resync() mends.
    watch_news take(const char *data, std::size_t size);

    // Watches again every folder below the root, and stops watching those
    // no longer there: after an overflow, a move, or while some folders
    // could not be watched. Returns false, watching nothing below the
    // root, when the root is no longer at its path: a folder made again
    // there, or put there, is another folder, and is not watched unless
    // reopen() takes it.
    bool resync();

    // Folders that could not be watched at the last attempt, because the
    // system's limit of watches was reached (or for another reason).
    std::size_t unwatched() const { return unwatched_; }
    // Whether the limit of watches was what stopped a watch.
    bool limit_reached() const { return limit_reached_; }
    std::size_t watched() const { return paths_.size(); }
    // Whether a resync() is needed for the watches to match the folders.
    bool out_of_step() const { return out_of_step_ || unwatched_ != 0 || root_wd_ < 0; }
    // Whether a watched folder was moved since the last resync().
    bool folder_moved() const { return folder_moved_; }

  private:
    // Watches the folder at `relative` ("" for the root), reached from the
    // open folder `parent` by `name`, and everything below it.
    void watch_tree(int parent, const std::string &name, const std::string &relative);
    void watch_below(int folder, const std::string &relative, int depth);
    bool relevant_name(std::string_view name) const;
    // Watches the folders that hold the root's name: that of its path and
    // that of its own path with no link in it, when they have one.
    void watch_name_of_root();

    // Notes what reopen() compares a folder made again with.
    void note_original();
    // Stops every watch but that of the inotify instance itself.
    void let_go_of_all();

    std::string root_;
    bool include_dotfiles_;
    uid_t owner_ = 0;
    std::string place_;         // the folder's path with no link in it
    bool through_link_ = false; // the path given leads through a link to it
    ferncove_support::unique_fd inotify_;
    ferncove_support::unique_fd root_fd_;
    int root_wd_ = -1;
    std::unordered_map<int, std::string> paths_; // watch descriptor -> relative path
    // Watch descriptor of a folder above the root -> the root's names there.
    std::unordered_map<int, std::vector<std::string>> name_holders_;
    std::size_t unwatched_ = 0;
    bool limit_reached_ = false;
    bool out_of_step_ = false;
    bool folder_moved_ = false;
};

} // namespace ferncove_cli
