/*
 * Replaces files by way of a ".partial" entry in the same folder. The path form opens the parent
 * folder and passes on to the folder form, which creates the temporary file, sets its mode and
 * hands the descriptor to the shared helper. That helper reports the step that failed, and the
 * step is turned here into an exception naming the file.
 */
#include "files/file_writing.hpp"

#include "atomic_file.hpp"
#include "files/files_below.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace ferncove_emulator {
namespace {

[[noreturn]] void fail(const std::string &what, const std::string &label) {
    // Reads errno, so nothing that may change it can come between the failing call and this one.
    throw std::system_error(errno, std::generic_category(), what + " " + label);
}

} // namespace

void write_all(int fd, std::string_view content, const std::string &label) {
    if (!ferncove_support::write_all(fd, content))
        fail("cannot write", label);
}

void replace_file_at(int folder, const std::string &name, std::string_view content,
                     std::filesystem::perms mode, const std::string &label) {
    const std::string temporary = name + ".partial";
    // The mode is given at creation so that a secret is never readable by
    // others, not even for a moment.
    unique_fd fd(::openat(folder, temporary.c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(mode)));
    // A symbolic link under the temporary name makes openat fail with ELOOP; a leftover regular
    // file is truncated and used again.
    if (!fd)
        fail("cannot create", label + ".partial");
    // The umask can take bits from the mode given to openat, and a leftover file keeps its old
    // mode, so it is set outright.
    if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0)
        fail("cannot set the mode of", label + ".partial");
    using ferncove_support::replace_step;
    const ferncove_support::replace_outcome outcome =
        ferncove_support::replace_with(std::move(fd), folder, temporary, name, content);
    // The helper returns its error as a value, while fail reads errno.
    errno = outcome.error;
    switch (outcome.failed) {
    case replace_step::none:
        return;
    case replace_step::write:
    case replace_step::close:
        fail("cannot write", label + ".partial");
    case replace_step::sync:
        fail("cannot sync", label + ".partial");
    case replace_step::rename:
        fail("cannot replace", label);
    case replace_step::sync_folder:
        fail("cannot sync the folder of", label);
    }
}

void replace_file(const std::filesystem::path &file, std::string_view content,
                  std::filesystem::perms mode) {
    std::error_code error;
    // A bare name such as "state.json" has an empty parent path, which cannot be opened, so "."
    // stands in for it.
    const std::filesystem::path parent = file.has_parent_path() ? file.parent_path() : ".";
    const unique_fd folder = open_trusted_folder(parent, error);
    if (!folder)
        throw std::system_error(error, "cannot open " + parent.string());
    replace_file_at(folder.get(), file.filename().string(), content, mode, file.string());
}

} // namespace ferncove_emulator
