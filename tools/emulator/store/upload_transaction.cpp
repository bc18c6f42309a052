#include "store/upload_transaction.hpp"

#include "base/failures.hpp"
#include "base/printable.hpp"
#include "site_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string_view>
#include <system_error>

namespace ferncove_emulator {
namespace {

using ferncove_support::folders_above;

service_error clash(const std::string &why) {
    return service_error(400, "invalid_path", why);
}

// Refuses an upload that puts a file where another of its files needs a
// folder, at any depth and in either order. Told by the paths alone, and
// checked before the site is looked at: that look stops at the first
// folder missing there, and would miss a clash below it.
void check_within_upload(const std::vector<staged_file> &files) {
    std::set<std::string_view, std::less<>> destinations;
    for (const auto &file : files)
        destinations.insert(file.path);
    for (const auto &file : files) {
        for (const auto &parent : folders_above(file.path)) {
            if (destinations.count(parent) != 0)
                throw clash(quoted_name(parent) + " is both a file and a folder in this upload");
        }
    }
}

// Refuses an upload that could not be stored whole on the site as it is: a
// destination that is a folder, a link or a special file there, or that
// needs a folder where a file is or passes through a link or special file.
void check_against_site(const kept_folders &folders_below, const std::vector<staged_file> &files) {
    std::set<std::string, std::less<>>
        folders; // found to be folders already, for files beside each other
    for (const auto &file : files) {
        for (const auto &parent : folders_above(file.path)) {
            if (folders.count(parent) != 0)
                continue;
            struct stat info {};
            std::error_code error;
            if (!folders_below.stat(parent, info, error)) {
                if (!is_error(error, std::errc::no_such_file_or_directory))
                    throw invalid_path(file.path);
                break; // what is below a missing folder is missing too
            }
            if (S_ISLNK(info.st_mode) || !(S_ISDIR(info.st_mode) || S_ISREG(info.st_mode)))
                throw invalid_path(file.path);
            if (S_ISREG(info.st_mode))
                throw clash(quoted_name(file.path) + " needs a folder where the file " +
                            quoted_name(parent) + " is on your site");
            folders.emplace(parent);
        }
        struct stat info {};
        std::error_code error;
        if (folders_below.stat(file.path, info, error)) {
            if (S_ISDIR(info.st_mode))
                throw clash(quoted_name(file.path) + " is a folder on your site");
            if (!S_ISREG(info.st_mode))
                throw invalid_path(file.path);
        } else if (!is_error(error, std::errc::no_such_file_or_directory)) {
            throw invalid_path(file.path);
        }
    }
}

// The folder that holds the last segment of a path, and that segment's
// name; the folder is the cache's.
struct held_parent {
    held_folder folder;
    std::string name;
};

held_parent parent_of(const kept_folders &folders, const std::string &path) {
    std::error_code error;
    held_parent parent;
    parent.folder = folders.parent(path, parent.name, error);
    if (!parent.folder)
        throw std::system_error(error, "cannot open the folder of " + printable(path));
    return parent;
}

// The steps of putting an upload's files in place, undone in reverse order
// unless the whole upload was put in place. Each step is one rename or
// folder made, so a file on the site is at every moment either its old or
// its new version, whole: an old version is kept in the staging folder
// (under the staged name it traded places with, or as a second link) until
// the end.
class upload_commit {
  public:
    // `record` is the site's, which keeps the hashes of the old versions
    // that an undo puts back.
    upload_commit(const kept_folders &folders, int staging, stored_files &record)
        : folders_(folders), staging_(staging), record_(record) {}
    ~upload_commit() {
        if (!done_)
            undo();
    }
    upload_commit(const upload_commit &) = delete;
    upload_commit &operator=(const upload_commit &) = delete;

    // Answers the placed file's change time, which the rename itself set (0
    // when it cannot be read: the file is then hashed again at next start).
    int64_t place(const staged_file &file) {
        for (const auto &folder : folders_above(file.path))
            make_folder(std::string(folder));
        const held_parent parent = parent_of(folders_, file.path);
        step placed{file.path, file.staged_name, {}, {}, false};
        struct stat info {};
        const bool exists =
            ::fstatat(parent.folder.get(), parent.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
        // An old version and the new one trade places in one step, the old
        // one taking the staged name, which costs no more than placing a
        // new file. Where that cannot be done, the old version is kept as
        // a second link first.
        if (exists)
            placed.replaced = info;
        if (exists && ::renameat2(staging_, file.staged_name.c_str(), parent.folder.get(),
                                  parent.name.c_str(), RENAME_EXCHANGE) == 0) {
            placed.previous = file.staged_name;
            steps_.push_back(std::move(placed));
            return change_time_of(parent, file);
        }
        if (exists) {
            placed.previous = unique_incoming_name("previous");
            if (::linkat(parent.folder.get(), parent.name.c_str(), staging_,
                         placed.previous.c_str(), 0) != 0)
                fail_system("cannot keep the old version of " + printable(file.path));
        }
        if (::renameat(staging_, file.staged_name.c_str(), parent.folder.get(),
                       parent.name.c_str()) != 0) {
            const int saved = errno;
            if (!placed.previous.empty())
                ::unlinkat(staging_, placed.previous.c_str(), 0);
            errno = saved;
            fail_system("cannot store " + printable(file.path));
        }
        steps_.push_back(std::move(placed));
        return change_time_of(parent, file);
    }

    static int64_t change_time_of(const held_parent &parent, const staged_file &file) {
        struct stat now {};
        if (::fstatat(parent.folder.get(), parent.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
            now.st_ino != file.inode)
            return 0;
        return nanoseconds_of(now.st_ctim);
    }

    // Everything is in place. The old versions stay in the staging folder,
    // for the caller to remove once the site's lock is released (freeing a
    // replaced file's blocks is no step of the commit; what a stop leaves of
    // them goes with incoming/ at the next start).
    void finish() { done_ = true; }

  private:
    struct step {
        std::string path;
        std::string staged_name; // for a file
        std::string previous;    // the old version's name in the staging folder, if any
        struct stat replaced {}; // the old version, as it was before this step
        bool folder = false;
    };

    void make_folder(const std::string &path) {
        if (folders_ready_.count(path) != 0)
            return;
        const held_parent parent = parent_of(folders_, path);
        if (::mkdirat(parent.folder.get(), parent.name.c_str(), folder_mode) == 0)
            steps_.push_back({path, {}, {}, {}, true});
        else if (errno != EEXIST)
            fail_system("cannot make the folder " + printable(path));
        folders_ready_.insert(path);
    }

    void undo() noexcept {
        for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
            try {
                undo(*it);
            } catch (const std::exception &failure) {
                log_line(std::string("an upload could not be undone whole: ") + failure.what());
            }
        }
    }

    void undo(const step &done) {
        const held_parent parent = parent_of(folders_, done.path);
        const char *name = parent.name.c_str();
        int rc = 0;
        if (done.folder)
            rc = ::unlinkat(parent.folder.get(), name, AT_REMOVEDIR);
        else if (!done.previous.empty())
            rc = ::renameat(staging_, done.previous.c_str(), parent.folder.get(), name);
        else // back to staging, whose end removes it
            rc = ::renameat(parent.folder.get(), name, staging_, done.staged_name.c_str());
        if (rc != 0)
            fail_system("cannot undo the storing of " + printable(done.path));
        if (!done.previous.empty())
            keep_hash_across_own_moves(record_, done.path, done.replaced, parent.folder.get(),
                                       parent.name);
    }

    const kept_folders &folders_;
    int staging_;
    stored_files &record_;
    std::vector<step> steps_;
    std::set<std::string> folders_ready_; // made or found earlier in this upload
    bool done_ = false;
};

} // namespace

void commit_upload(site_files &site, upload_staging &staging) {
    const auto &files = staging.files();
    if (files.empty())
        throw service_error(400, "missing_files", "no files were given");
    check_within_upload(files);
    // Made before anything is placed, as nothing may fail once all is.
    std::vector<stored_file> entries;
    entries.reserve(files.size());
    for (const staged_file &file : files)
        entries.push_back(
            encode_stored_file(file.path, file.size, file.sha1_hash, file.inode, file.mtime_ns, 0));
    std::vector<int64_t> change_times(files.size(), 0);
    std::vector<file_change> stores;
    stores.reserve(files.size());
    std::lock_guard lock(site.mutex);
    const unique_fd root = site.open_part("files");
    const kept_folders folders(root.get());
    check_against_site(folders, files);
    upload_commit steps(folders, staging.folder(), site.files);
    for (size_t i = 0; i < files.size(); ++i)
        change_times[i] = steps.place(files[i]);
    steps.finish();
    for (size_t i = 0; i < files.size(); ++i) {
        entries[i].ctime_ns = change_times[i];
        entries[i].entry_json = entry_json(files[i].path, entries[i]);
        stores.push_back({files[i].path, std::move(entries[i])});
    }
    site.note_change(stores);
}

} // namespace ferncove_emulator
