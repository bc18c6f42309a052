#include "store/delete_transaction.hpp"

#include "base/failures.hpp"
#include "base/printable.hpp"
#include "site_path.hpp"
#include "store/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <system_error>

namespace ferncove_emulator {
namespace {

using ferncove_support::folders_above;

// A line in the log from where nothing may be thrown: when even that
// cannot be written, it is left out.
void log_without_throwing(const std::string &text) noexcept {
    try {
        log_line(text);
    } catch (...) {
        std::fputs("ferncove-emulator: a line of the log could not be written\n", stderr);
    }
}

// A folder of incoming/ that a request moves what it deletes into, made
// when the request begins and removed with all it holds when it ends.
class trash_folder {
  public:
    trash_folder(int incoming, std::string incoming_label)
        : incoming_(incoming), label_(std::move(incoming_label)),
          name_(unique_incoming_name("deleted")) {
        if (::mkdirat(incoming_, name_.c_str(), folder_mode) != 0)
            fail_system("cannot make a folder in " + label_);
        std::error_code error;
        folder_ = open_folder_below(incoming_, name_, error);
        if (!folder_) {
            ::unlinkat(incoming_, name_.c_str(), AT_REMOVEDIR);
            throw std::system_error(error, "cannot open a folder of " + label_);
        }
    }
    ~trash_folder() {
        if (keep_)
            return;
        folder_.reset();
        std::error_code error;
        remove_tree_at(incoming_, name_, error);
        if (!error)
            return;
        try {
            log_without_throwing("a deleted file stays in " + label_ +
                                 " until the next start: " + error.message());
        } catch (...) { // the text itself could not be made
            log_without_throwing("a deleted file stays in incoming/ until the next start");
        }
    }
    trash_folder(const trash_folder &) = delete;
    trash_folder &operator=(const trash_folder &) = delete;

    int folder() const { return folder_.get(); }
    // Something in it could not be put back: left for the next start.
    void keep() { keep_ = true; }
    // The full path of an entry of it, for messages.
    std::string label(const std::string &entry) const { return label_ + "/" + name_ + "/" + entry; }

  private:
    int incoming_;
    std::string label_;
    std::string name_;
    unique_fd folder_;
    bool keep_ = false;
};

// The paths to move away for a deletion: each once, and none below another.
// A path is covered when one of its parents is kept, which takes a look-up
// per parent rather than a comparison with every path kept.
std::vector<std::string> outermost(std::vector<std::string> paths) {
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    std::set<std::string, std::less<>> kept_set;
    std::vector<std::string> kept;
    for (const auto &path : paths) {
        const auto parents = folders_above(path);
        const bool covered = std::any_of(parents.begin(), parents.end(), [&](const auto &parent) {
            return kept_set.count(parent) != 0;
        });
        if (!covered) {
            kept_set.insert(path);
            kept.push_back(path);
        }
    }
    return kept;
}

// Puts the first `moved` of `targets` back from the trash, where each was
// moved under its index; `before` holds each as it was before the move, so
// that a file put back keeps its hash in `record`. What cannot be put back
// is logged with where it stays, and the trash is kept for the next start;
// the others still go back. Nothing is thrown, so that a failure to put
// one back never cuts the restoring of the rest short.
void put_back(const kept_folders &folders, trash_folder &trash,
              const std::vector<std::string> &targets, const std::vector<struct stat> &before,
              size_t moved, stored_files &record) noexcept {
    for (size_t back = 0; back < moved; ++back) {
        try {
            const std::string trashed = std::to_string(back);
            std::string entry;
            std::error_code error;
            const held_folder parent = folders.parent(targets[back], entry, error);
            if (parent &&
                ::renameat(trash.folder(), trashed.c_str(), parent.get(), entry.c_str()) == 0) {
                keep_hash_across_own_moves(record, targets[back], before[back], parent.get(),
                                           entry);
                continue;
            }
            if (parent)
                error = std::error_code(errno, std::generic_category());
            trash.keep();
            log_without_throwing(
                "a deletion could not be undone whole: " + printable(targets[back]) + " stays in " +
                trash.label(trashed) + " until the next start: " + error.message());
        } catch (const std::exception &failure) {
            trash.keep();
            log_without_throwing(std::string("a deletion could not be undone whole: ") +
                                 failure.what());
        }
    }
}

} // namespace

void delete_paths(site_files &site, const std::vector<std::string> &paths) {
    if (paths.empty())
        throw service_error(400, "missing_filenames", "no filenames given to delete");
    for (const auto &path : paths)
        require_safe_path(path);
    const unique_fd incoming = site.open_part("incoming");
    // Everything the request deletes is moved into one folder of incoming/,
    // removed once the site's lock is released (or at once, when nothing
    // was moved); a stop before that leaves it to the next start, which
    // empties incoming/.
    trash_folder trash(incoming.get(), site.label("incoming"));
    std::lock_guard lock(site.mutex);
    const unique_fd root = site.open_part("files");
    const kept_folders folders(root.get());
    for (const auto &path : paths) {
        struct stat info {};
        std::error_code error;
        const bool found = folders.stat(path, info, error);
        if (found && S_ISLNK(info.st_mode))
            throw invalid_path(path);
        if (!found)
            throw service_error(400, "missing_files",
                                quoted_name(path) + " was not found on your site, deleted nothing");
    }
    // Each path is moved out of the site in one rename; should one fail,
    // those moved go back, so that nothing is deleted. No path moved is
    // below another, so the folders that hold them stay where they are and
    // their descriptors stay good for the way back.
    const std::vector<std::string> targets = outermost(paths);
    std::vector<struct stat> before(targets.size());
    for (size_t i = 0; i < targets.size(); ++i) {
        std::string entry;
        std::error_code error;
        const held_folder parent = folders.parent(targets[i], entry, error);
        // Should this fail, `before` stays empty, and a file put back
        // loses its hash until the next start, nothing worse.
        if (parent)
            ::fstatat(parent.get(), entry.c_str(), &before[i], AT_SYMLINK_NOFOLLOW);
        if (!parent || ::renameat(parent.get(), entry.c_str(), trash.folder(),
                                  std::to_string(i).c_str()) != 0) {
            const std::error_code failure =
                !parent ? error : std::error_code(errno, std::generic_category());
            put_back(folders, trash, targets, before, i, site.files);
            throw std::system_error(failure, "cannot delete " + printable(targets[i]));
        }
    }
    std::vector<file_change> deletions;
    deletions.reserve(targets.size());
    for (const auto &path : targets)
        deletions.push_back({path, std::nullopt});
    site.note_change(deletions);
}

} // namespace ferncove_emulator
