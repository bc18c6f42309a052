/*
 * Opens the files of one upload request and gives the library paths that lead to those open
 * descriptors. A prepared_request borrows numbered folders from descriptor_links, makes one
 * symbolic link per file in them and keeps link and descriptor together until it goes. The caller
 * sends items(), then calls answered(), and only after that do identity_sent() and size_change()
 * have a second identity to compare with the first. The folders and the count of them are shared
 * between requests under a mutex; still_openable() is a separate check made over the whole list.
 */
#include "prepared_request.hpp"

#include "failure.hpp"
#include "terminal_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <unordered_map>

namespace fs = std::filesystem;

namespace ferncove_cli {

namespace {

[[noreturn]] void cannot_link(const std::string &what) {
    throw failure(failure_kind::local_file, "cannot prepare the files to send: " + what);
}

// stat() follows links, so this compares the file the path finally leads to with the one behind
// the descriptor; device and inode together identify it.
bool same_file(const std::string &path, int fd) {
    struct stat by_path {};
    struct stat open {};
    return stat(path.c_str(), &by_path) == 0 && fstat(fd, &open) == 0 &&
           by_path.st_dev == open.st_dev && by_path.st_ino == open.st_ino;
}

} // namespace

// A link is made and removed for every file sent: in memory that costs a
// fraction of what it costs on a journalled disk (a fifth of a first
// push's CPU time, there). $TMPDIR, when set, is where the user wants
// temporary files.
descriptor_links::descriptor_links() : folder_(link_places(std::getenv("TMPDIR"))) {}

// The folder given back last is lent first, and a new one is made only when none is free, so there
// are as many folders as were ever lent at the same time.
descriptor_links::lease descriptor_links::lend() {
    const std::lock_guard lock(mutex_);
    if (!free_.empty()) {
        std::string folder = std::move(free_.back());
        free_.pop_back();
        return lease(*this, std::move(folder));
    }
    std::string folder = std::to_string(made_);
    if (mkdirat(folder_.descriptor(), folder.c_str(), 0700) != 0)
        cannot_link(std::strerror(errno));
    // Counted only after mkdirat() succeeded: the number is the next folder's name, and a failed
    // attempt leaves it to be tried again.
    ++made_;
    return lease(*this, std::move(folder));
}

void descriptor_links::give_back(std::string folder) {
    const std::lock_guard lock(mutex_);
    free_.push_back(std::move(folder));
}

descriptor_links::lease::lease(descriptor_links &owner, std::string folder)
    : owner_(&owner), folder_(std::move(folder)) {}

descriptor_links::lease::lease(lease &&other) noexcept
    : owner_(other.owner_), folder_(std::move(other.folder_)) {
    // A moved-from string may hold anything, and an empty name is what tells the destructor that
    // there is nothing to give back. Without this the folder could be lent to two requests at
    // once.
    other.folder_.clear();
}

descriptor_links::lease::~lease() {
    if (folder_.empty())
        return;
    // Adding to the free list may need memory, and an exception leaving a destructor would end the
    // program.
    try {
        owner_->give_back(std::move(folder_));
    } catch (...) {
        // Not lent again; it goes with the rest.
    }
}

descriptor_links::link::link(descriptor_links &owner, const std::string &folder,
                             const std::string &base_name, int fd)
    : folder_(owner.folder_.descriptor()), relative_(folder + "/" + base_name) {
    // For descriptor 7 and index.html in folder 0, this makes 0/index.html, below the private
    // folder, pointing to /proc/self/fd/7.
    if (symlinkat(("/proc/self/fd/" + std::to_string(fd)).c_str(), folder_, relative_.c_str()) != 0)
        cannot_link(std::strerror(errno));
    path_ = owner.folder_.through() + "/" + relative_;
    // Without /proc the link would lead nowhere, and the library would
    // refuse the request without naming the file.
    if (owner.reach_seen_)
        return;
    if (!same_file(path_, fd))
        cannot_link("/proc/self/fd does not reach the open files");
    // Two threads may both get here and check; that does no harm, as the flag only goes from false
    // to true.
    owner.reach_seen_ = true;
}

descriptor_links::link::link(link &&other) noexcept
    : folder_(other.folder_), relative_(std::move(other.relative_)), path_(std::move(other.path_)) {
    // An empty path marks a link that no longer owns its name, so that only the new object removes
    // it.
    other.path_.clear();
}

descriptor_links::link::~link() {
    if (!path_.empty())
        unlinkat(folder_, relative_.c_str(), 0);
}

prepared_request::prepared_request(const std::vector<local_file> &files, std::size_t first,
                                   const file_opener &open, descriptor_links &links) {
    open_.reserve(files.size());
    std::unordered_map<std::string, std::size_t> seen; // files of each base name so far
    for (std::size_t i = 0; i < files.size(); ++i) {
        const local_file &file = files[i];
        opened_file opened;
        try {
            // The opener counts in the whole list being sent: with first = 200, the file at i = 3
            // is opened as number 203.
            opened = open(first + i, file);
        } catch (const changed_entry &e) {
            skipped_.push_back({file.remote_name, e.what(), e.kind()});
            continue;
        } catch (const read_failure &e) {
            throw unreadable_file(file, e);
        }
        unique_fd fd = std::move(opened.fd);
        std::optional<file_identity> now =
            opened.identity ? opened.identity : identity_of_open(fd.get());
        std::string base_name = fs::path(file.local_path).filename().string();
        // How many files of this base name came before. For a/index.html, b/index.html and
        // c/main.css the ranks are 0, 1 and 0, so two folders do. A rank is at most
        // folders_.size(), since the rank below it has already made its folder; hence one lend()
        // is enough.
        const std::size_t rank = seen[base_name]++;
        if (rank == folders_.size())
            folders_.push_back(links.lend());
        descriptor_links::link link(links, folders_[rank].folder(), base_name, fd.get());
        items_.push_back({link.path(), file.remote_name});
        // What is sent is the file as opened now, whatever size the walk
        // or the hashing saw.
        local_file sent = file;
        if (now)
            sent.size = now->size;
        // The place i is kept because skipped files leave gaps: when the second of three is
        // skipped, open_ holds places 0 and 2.
        open_.push_back(
            {i, std::move(sent), std::move(fd), std::move(now), std::nullopt, std::move(link)});
    }
}

std::vector<local_file> prepared_request::sent_files() const {
    std::vector<local_file> files;
    files.reserve(open_.size());
    for (const open_file &file : open_)
        files.push_back(file.file);
    return files;
}

void prepared_request::answered() {
    for (open_file &file : open_)
        file.at_end = identity_of_open(file.fd.get());
}

std::optional<file_identity> prepared_request::identity_sent(std::size_t i) const {
    for (const open_file &file : open_) {
        // Before answered(), at_end is empty and the result is nothing, whether or not at_start is
        // known. An identity that could not be taken at either end gives nothing too.
        if (file.given == i)
            return file.at_end == file.at_start ? file.at_end : std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> prepared_request::size_change() const {
    for (const open_file &file : open_) {
        // Both identities must be known, so a file that could not be examined is not reported as
        // changed.
        if (file.at_start && file.at_end && file.at_start->size != file.at_end->size)
            return shown(file.file.local_path) + " changed size while it was sent";
    }
    return std::nullopt;
}

std::vector<hashed_file> still_openable(std::vector<hashed_file> files, const file_opener &open,
                                        std::vector<skipped_entry> &skipped) {
    std::vector<hashed_file> openable;
    openable.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        try {
            // The result is dropped at once; only whether opening throws matters here, and the
            // list may be longer than the number of descriptors a process can hold.
            open(i, files[i].file);
            // Moved only after the opening succeeded, as the handlers below still read the name
            // from files[i].
            openable.push_back(std::move(files[i]));
        } catch (const changed_entry &e) {
            skipped.push_back({files[i].file.remote_name, e.what(), e.kind()});
        } catch (const read_failure &e) {
            throw unreadable_file(files[i].file, e);
        }
    }
    return openable;
}

} // namespace ferncove_cli
