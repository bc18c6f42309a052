/*
 * Writes text through a descriptor and swaps a finished file into place. The string_view overload
 * of replace_with wraps its content in a callback for the other one, which runs write, sync,
 * close, rename and folder sync in that order. The first step that fails ends the run.
 */
#include "atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace ferncove_support {

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        // A signal before any byte was written is no failure; the same bytes are tried again.
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return false;
        // A short write is normal: 10 bytes given and 4 taken leaves 6 for the next turn.
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

replace_outcome replace_with(unique_fd file, int folder, const std::string &temporary,
                             const std::string &name, std::string_view content) {
    return replace_with(std::move(file), folder, temporary, name,
                        [content](int fd) { return write_all(fd, content); });
}

replace_outcome replace_with(unique_fd file, int folder, const std::string &temporary,
                             const std::string &name, const std::function<bool(int fd)> &write) {
    const auto failed = [&](replace_step step) {
        // Saved first, since closing and unlinking may overwrite errno.
        const int error = errno;
        file.reset();
        // By the folder sync the rename is done, so the temporary name is already gone.
        if (step != replace_step::sync_folder)
            ::unlinkat(folder, temporary.c_str(), 0);
        return replace_outcome{step, error};
    };
    if (!write(file.get()))
        return failed(replace_step::write);
    if (::fsync(file.get()) != 0)
        return failed(replace_step::sync);
    if (!file.close_checked())
        return failed(replace_step::close);
    if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0)
        return failed(replace_step::rename);
    if (::fsync(folder) != 0)
        return failed(replace_step::sync_folder);
    return {};
}

} // namespace ferncove_support
