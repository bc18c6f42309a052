/*
 * Reads files whole, by path through a stream or from a descriptor in blocks of up to 64 KiB. The
 * descriptor is read from its current offset and stays open.
 */
#include "files/file_reading.hpp"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace ferncove_emulator {

std::string read_file(const std::filesystem::path &file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + file.string());
    std::ostringstream content;
    // An empty file sets failbit on the string stream, yet str() still gives the empty text.
    content << in.rdbuf();
    return content.str();
}

void read_in_pieces(int fd, const std::string &label,
                    const std::function<void(std::string_view)> &take) {
    char buffer[64 * 1024];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw std::system_error(errno, std::generic_category(), "cannot read " + label);
        if (got == 0)
            return;
        // The view points into the buffer that the next read overwrites, so `take` must copy what
        // it wants to keep.
        take(std::string_view(buffer, static_cast<size_t>(got)));
    }
}

std::string read_all(int fd, const std::string &label) {
    std::string content;
    read_in_pieces(fd, label, [&](std::string_view piece) { content.append(piece); });
    return content;
}

} // namespace ferncove_emulator
