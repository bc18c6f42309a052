#include "upload_parts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace ferncove_upload_parts {

namespace {

// O_NONBLOCK keeps a FIFO put at the path from blocking the open; it is
// refused as no regular file.
constexpr int read_flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

ssize_t read_at(int fd, char *buffer, size_t length, curl_off_t offset) noexcept {
    ssize_t got = 0;
    do {
        got = pread(fd, buffer, length, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    return got;
}

} // namespace

// The file `fd` is open on, when it is a regular file: the identity and
// size its part is sent with.
std::optional<part_source> part_source::of_file(int fd) noexcept {
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    part_source source;
    source.device_ = st.st_dev;
    source.inode_ = st.st_ino;
    source.size_ = static_cast<curl_off_t>(st.st_size);
    return source;
}

std::optional<part_source> part_source::of_descriptor(int fd) noexcept {
    std::optional<part_source> source = of_file(fd);
    if (source)
        source->given_fd_ = fd;
    return source;
}

std::optional<part_source> part_source::of_path(const char *path) noexcept {
    if (path == nullptr)
        return std::nullopt;
    const ferncove_support::unique_fd fd(open(path, read_flags));
    std::optional<part_source> source = of_file(fd.get());
    if (source)
        source->path_ = path;
    return source;
}

int part_source::readable() noexcept {
    if (path_ == nullptr)
        return given_fd_;
    if (opened_)
        return opened_.get();
    ferncove_support::unique_fd fd(open(path_, read_flags));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != device_ ||
        st.st_ino != inode_ || static_cast<curl_off_t>(st.st_size) != size_)
        return -1;
    opened_ = std::move(fd);
    return opened_.get();
}

bool part_source::ends_here(int fd) noexcept {
    char byte = 0;
    return read_at(fd, &byte, 1, offset_) == 0;
}

void part_source::ended() noexcept {
    if (path_ != nullptr)
        opened_.reset();
}

size_t part_source::read_into(char *buffer, size_t room) noexcept {
    const int fd = readable();
    if (fd < 0 || room == 0)
        return CURL_READFUNC_ABORT;
    const auto left = static_cast<size_t>(size_ - offset_);
    if (left == 0) {
        if (!ends_here(fd))
            return CURL_READFUNC_ABORT;
        ended();
        return 0;
    }
    // Asking for one byte more than is left, where the buffer has room for
    // it, shows in the same read whether the file goes on past the part.
    const size_t wanted = room > left ? left + 1 : room;
    const ssize_t got = read_at(fd, buffer, wanted, offset_);
    // An error, or the file ending before the part (shorter), or going on
    // past it (longer).
    if (got <= 0 || static_cast<size_t>(got) > left)
        return CURL_READFUNC_ABORT;
    const auto length = static_cast<size_t>(got);
    offset_ += static_cast<curl_off_t>(length);
    if (length == left) {
        // A read cut short at the part's end met the file's end; one that
        // filled the buffer has not looked past it yet.
        if (wanted == left && !ends_here(fd))
            return CURL_READFUNC_ABORT;
        ended();
    }
    return length;
}

size_t part_source::read(char *buffer, size_t size, size_t count, void *source) noexcept {
    size_t room = 0;
    if (__builtin_mul_overflow(size, count, &room))
        return CURL_READFUNC_ABORT;
    return static_cast<part_source *>(source)->read_into(buffer, room);
}

// libcurl goes back to the start of the body when it sends it again (on
// a connection found dead before the answer, for one). A file opened from
// its path and closed since is opened, and looked at, again.
int part_source::seek(void *source, curl_off_t offset, int origin) noexcept {
    auto &self = *static_cast<part_source *>(source);
    if (origin != SEEK_SET || offset < 0 || offset > self.size_)
        return CURL_SEEKFUNC_FAIL;
    self.offset_ = offset;
    return CURL_SEEKFUNC_OK;
}

} // namespace ferncove_upload_parts
