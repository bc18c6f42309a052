#include "start_up.hpp"

#include "base/printable.hpp"
#include "files/files_below.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace ferncove_emulator {
namespace fs = std::filesystem;
namespace {

bool is_real_folder(const fs::path &folder) {
    std::error_code error;
    return fs::is_directory(fs::symlink_status(folder, error));
}

// Permission bits alone do not tell (root ignores them, a read-only mount
// does not show in them): a file is made there and removed again.
int write_error_in(const fs::path &folder) {
    unique_fd probe(open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (probe)
        return 0;
    if (errno != EOPNOTSUPP && errno != EISDIR)
        return errno;
    // A file system without unnamed temporary files.
    std::string name = (folder / ".ferncove-write-check-XXXXXX").string();
    unique_fd named(mkostemp(name.data(), O_CLOEXEC));
    if (!named)
        return errno;
    unlink(name.c_str());
    return 0;
}

std::vector<fs::path> folders_written_in(const fs::path &state) {
    std::vector<fs::path> folders{state, state / "keys", state / "tls", state / "sites"};
    std::error_code error;
    for (const auto &item : fs::directory_iterator(state / "sites", error)) {
        if (!is_real_folder(item.path()))
            continue;
        folders.push_back(item.path());
        folders.push_back(item.path() / "files");
        folders.push_back(item.path() / "incoming");
    }
    return folders;
}

bool needs_no_quotes(std::string_view text) {
    if (text.empty())
        return false;
    for (const char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || std::strchr("_@%+=:,./-", c) != nullptr;
        if (!plain)
            return false;
    }
    return true;
}

std::string octal_escape(unsigned char byte) {
    char text[8];
    std::snprintf(text, sizeof text, "\\%03o", byte);
    return text;
}

} // namespace

void check_state_is_writable(const fs::path &state) {
    for (const auto &folder : folders_written_in(state)) {
        if (!is_real_folder(folder))
            continue;
        if (const int error = write_error_in(folder); error != 0)
            throw std::runtime_error("the state folder must be writable, but nothing can be "
                                     "written in " +
                                     folder.string() + ": " + std::strerror(error));
    }
}

std::string shell_quoted(std::string_view text) {
    if (needs_no_quotes(text))
        return std::string(text);
    std::string quoted = "'";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\'')
            quoted += "'\\''";
        else if (is_control_byte(c) || byte >= 0x80)
            quoted += "'$'" + octal_escape(byte) + "''";
        else
            quoted += c;
    }
    quoted += "'";
    return quoted;
}

steering_search find_steering_preload(const fs::path &program) {
    steering_search search;
    search.failure = "the steering preload is at neither";
    const char *separator = " ";
    for (const char *relative : {STEERING_PRELOAD_INSTALLED, STEERING_PRELOAD_BUILT}) {
        const fs::path preload = (program.parent_path() / relative).lexically_normal();
        std::error_code error;
        if (fs::is_regular_file(preload, error)) {
            search.found = preload;
            return search;
        }
        search.failure += separator + shell_quoted(preload.string());
        separator = " nor ";
    }
    return search;
}

steering_search find_steering_preload() {
    std::error_code error;
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return {std::nullopt, "the steering preload cannot be looked for: this program's own "
                              "path is not known (/proc/self/exe: " +
                                  error.message() + ")"};
    return find_steering_preload(program);
}

} // namespace ferncove_emulator
