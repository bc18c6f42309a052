/*
 * Reads a file whole, and replaces one by filling a ".partial" file beside it and renaming that
 * into place. Errors are thrown, and until the rename the old file stays as it was. A failure can
 * leave the ".partial" behind, which the next attempt truncates and uses again.
 */
#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace ferncove_emulator {
namespace {

[[noreturn]] void fail(const std::string &what, const std::filesystem::path &file) {
    // Takes the reason from errno, so it has to be called straight after the failing call.
    throw std::system_error(errno, std::generic_category(), what + " " + file.string());
}

void write_all(int fd, std::string_view content, const std::filesystem::path &file) {
    while (!content.empty()) {
        const ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            fail("cannot write", file);
        // write may take fewer bytes than offered; the loop goes on with the rest.
        content.remove_prefix(static_cast<size_t>(written));
    }
}

} // namespace

std::string read_file(const std::filesystem::path &file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + file.string());
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void replace_file(const std::filesystem::path &file, std::string_view content,
                  std::filesystem::perms mode) {
    std::filesystem::path temporary = file;
    temporary += ".partial";
    {
        // The mode is given at creation so that a secret is never readable
        // by others, not even for a moment.
        file_descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                                  static_cast<mode_t>(mode)));
        if (fd.get() < 0)
            fail("cannot create", temporary);
        // The umask may have taken bits from the mode given to open, and a leftover file keeps its
        // old one: 0644 under umask 077 gives 0600 until this call.
        if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0)
            fail("cannot set the mode of", temporary);
        write_all(fd.get(), content, temporary);
        // Closed by hand because close can report a late write error, which has to stop the
        // rename.
        if (fd.release_and_close() != 0)
            fail("cannot write", temporary);
    }
    std::filesystem::rename(temporary, file);
}

} // namespace ferncove_emulator
