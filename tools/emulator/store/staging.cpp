/*
 * Streams the parts of one upload to disk, hashing and counting the bytes as they arrive. The
 * order is begin, append as often as needed, then finish. Both begin and finish go through
 * end_current, which writes what is still gathered and fills in inode, modification time and hash,
 * so the last entry of files() is complete only after finish.
 */
#include "store/staging.hpp"

#include "files/file_writing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace ferncove_emulator {

std::string unique_incoming_name(const char *kind) {
    // incoming/ is emptied at start, so a counter of this process suffices.
    static std::atomic<unsigned long> counter{0};
    // The atomic increment gives concurrent callers different numbers, and all kinds share the
    // count: "upload-0" may be followed by "previous-1".
    return std::string(kind) + "-" + std::to_string(counter++);
}

upload_staging::upload_staging(unique_fd incoming)
    : incoming_(std::move(incoming)), folder_name_(unique_incoming_name("upload")) {
    if (::mkdirat(incoming_.get(), folder_name_.c_str(), 0755) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot stage an upload");
    std::error_code error;
    folder_ = open_folder_below(incoming_.get(), folder_name_, error);
    // A constructor that throws gets no destructor call, so the folder just made is removed here.
    if (!folder_) {
        ::unlinkat(incoming_.get(), folder_name_.c_str(), AT_REMOVEDIR);
        throw std::system_error(error, "cannot stage an upload");
    }
}

upload_staging::~upload_staging() {
    current_.reset();
    remove();
}

void upload_staging::remove() {
    if (removed_)
        return;
    removed_ = true;
    folder_.reset();
    std::error_code error;
    remove_tree_at(incoming_.get(), folder_name_, error);
}

void upload_staging::begin(const std::string &path) {
    end_current();
    staged_file file;
    file.path = path;
    // The name is the file's index in files_ ("0", "1"), so a path given twice still gets two
    // separate files.
    file.staged_name = std::to_string(files_.size());
    unique_fd fd(::openat(folder_.get(), file.staged_name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd)
        throw std::system_error(errno, std::generic_category(), "cannot stage an upload");
    // Listed before the first byte is written, so that a failure from here
    // on removes it.
    files_.push_back(std::move(file));
    current_.emplace(open_file{std::move(fd), sha1_hasher()});
}

void upload_staging::append(const char *bytes, size_t length) {
    if (!current_)
        throw std::logic_error("upload bytes before the first part");
    const std::string_view chunk(bytes, length);
    current_->hasher.update(chunk);
    files_.back().size += length;
    // Writing directly is right only while nothing is gathered, or these bytes would overtake
    // earlier ones. Pieces of 300 KiB gather instead: three make 900, the fourth reaches 1200 and
    // all go out in one write.
    if (block_.empty() && length >= block_size) {
        write_all(current_->fd.get(), chunk, "a staged upload");
        return;
    }
    if (block_.capacity() < block_size)
        block_.reserve(block_size);
    block_.append(chunk);
    if (block_.size() >= block_size)
        flush();
}

void upload_staging::flush() {
    if (block_.empty())
        return;
    write_all(current_->fd.get(), block_, "a staged upload");
    block_.clear();
}

void upload_staging::finish() {
    end_current();
}

void upload_staging::end_current() {
    if (!current_)
        return;
    // Must come before fstat, as a later write would change the modification time recorded below.
    flush();
    staged_file &file = files_.back();
    struct stat info {};
    if (::fstat(current_->fd.get(), &info) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot stage an upload");
    file.inode = info.st_ino;
    file.mtime_ns = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    file.sha1_hash = current_->hasher.finish_hex();
    // Some write errors are reported only at close, so its result counts too.
    const bool closed = current_->fd.close_checked();
    current_.reset();
    if (!closed)
        throw std::system_error(errno, std::generic_category(), "cannot stage an upload");
}

} // namespace ferncove_emulator
