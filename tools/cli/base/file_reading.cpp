/*
 * Opens and reads local files, turning a failed system call into a read_failure that carries the
 * errno text. Each open goes through open_for_reading, which vets the descriptor before handing it
 * out, and whole files are then gathered block by block with read_some.
 */
#include "base/file_reading.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace ferncove_cli {

namespace {

[[noreturn]] void fail_with_errno() {
    throw read_failure(std::strerror(errno));
}

// An empty owner when `absent_is_none` and there is no such file. `path`
// is taken from the open folder `folder` when it is relative.
unique_fd open_for_reading(int folder, const std::string &path, bool absent_is_none) {
    unique_fd fd(openat(folder, path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd && absent_is_none && (errno == ENOENT || errno == ENOTDIR))
        return fd;
    if (!fd)
        fail_with_errno();
    struct stat st {};
    // Asking the open descriptor, not the path again, ties the check to the very file that will be
    // read.
    if (fstat(fd.get(), &st) != 0)
        fail_with_errno();
    // A folder can be opened with O_RDONLY too, so it is turned away here.
    if (!S_ISREG(st.st_mode))
        throw read_failure("not a regular file");
    return fd;
}

} // namespace

unique_fd open_regular_file(const std::string &path) {
    return open_for_reading(AT_FDCWD, path, false);
}

std::size_t read_some(int fd, char *buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = read(fd, buffer, size);
        if (got >= 0)
            return static_cast<std::size_t>(got);
        // A signal that arrives before any byte was read is no failure; the read is tried again.
        if (errno != EINTR)
            fail_with_errno();
    }
}

std::optional<std::string> read_file_if_present(const std::string &path) {
    return read_file_if_present_at(AT_FDCWD, path);
}

std::optional<std::string> read_file_if_present_at(int folder, const std::string &path) {
    const unique_fd fd = open_for_reading(folder, path, true);
    if (!fd)
        return std::nullopt;
    std::string text;
    char block[16 * 1024];
    // An empty file ends the loop at once and gives an empty string, which callers can tell from
    // no file.
    while (const std::size_t got = read_some(fd.get(), block, sizeof block))
        text.append(block, got);
    return text;
}

std::optional<std::string> unreadable_reason(const std::string &path) {
    try {
        open_regular_file(path);
        return std::nullopt;
    } catch (const read_failure &e) {
        return std::string(e.what());
    }
}

} // namespace ferncove_cli
