/*
 * Gathers bytes in a string until the next piece would pass the memory bound, then moves them all
 * to a temporary file and writes there from then on. An open file_ tells both append and read_at
 * where the bytes are. Reads use pread, which leaves the file's write position alone, so they can
 * come between appends.
 */
#include "net/byte_spool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace ferncove_emulator {
namespace {

using ferncove_support::unique_fd;

// A new file without a name in the temporary folder (TMPDIR or /tmp): made
// nameless at once where the file system allows, else named and unlinked.
unique_fd nameless_file() {
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    const std::string where = error ? std::string("/tmp") : folder.string();
    unique_fd file(::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (file)
        return file;
    std::string name = where + "/ferncove-emulator-spool-XXXXXX";
    file.reset(::mkostemp(name.data(), O_CLOEXEC));
    // The open descriptor keeps the file usable without its name; closing it frees the space.
    if (file)
        ::unlink(name.c_str());
    return file;
}

bool write_whole(int fd, const char *data, size_t size) {
    while (size > 0) {
        const ssize_t wrote = ::write(fd, data, size);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        data += wrote;
        size -= static_cast<size_t>(wrote);
    }
    return true;
}

} // namespace

bool byte_spool::move_to_file() {
    file_ = nameless_file();
    if (!file_ || !write_whole(file_.get(), memory_.data(), memory_.size()))
        return false;
    // Swapping with an empty string gives up the buffer, which clear() may keep.
    std::string().swap(memory_);
    return true;
}

bool byte_spool::append(const char *data, size_t size) {
    // With a bound of 10 and 8 bytes held, 2 more stay in memory, while 3 more move everything to
    // the file first.
    if (!file_ && memory_.size() + size > memory_bytes_ && !move_to_file())
        return false;
    if (file_) {
        if (!write_whole(file_.get(), data, size))
            return false;
    } else {
        memory_.append(data, size);
    }
    size_ += size;
    return true;
}

size_t byte_spool::read_at(uint64_t offset, char *into, size_t size) const {
    if (offset >= size_)
        return 0;
    // Cut to what is held: 100 bytes asked at offset 950 of 1000 give 50.
    size = static_cast<size_t>(std::min<uint64_t>(size, size_ - offset));
    if (!file_) {
        std::memcpy(into, memory_.data() + offset, size);
        return size;
    }
    for (;;) {
        const ssize_t got = ::pread(file_.get(), into, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        return got > 0 ? static_cast<size_t>(got) : 0;
    }
}

} // namespace ferncove_emulator
