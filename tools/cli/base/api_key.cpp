#include "base/api_key.hpp"

#include "base/failure.hpp"
#include "base/file_reading.hpp"
#include "base/terminal_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ferncove_cli {

std::string without_trailing_newlines(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

namespace {

struct key_file_contents {
    std::string text;
    // Both for a regular file only: a stream has no rights of its own to
    // warn about, and no inode a site's file could share.
    std::optional<mode_t> mode;
    std::optional<file_identity> identity;
};

failure unreadable(const std::string &path, const std::string &reason) {
    return failure(failure_kind::local_file,
                   "cannot read the key file " + shown(path) + ": " + reason);
}

failure too_large(const std::string &path) {
    return failure(failure_kind::missing_key,
                   "unusable API key: the key file " + shown(path) + " is larger than " +
                       std::to_string(key_file_limit) +
                       " bytes, far more than a key; is it the right file?");
}

// Never more than one byte past the limit is read, whatever the file's
// size says (it may grow while it is read), so a huge or sparse file costs
// no memory.
std::string read_at_most_the_limit(int fd) {
    std::string text(key_file_limit + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const std::size_t more = read_some(fd, text.data() + got, text.size() - got);
        if (more == 0)
            break;
        got += more;
    }
    text.resize(got);
    return text;
}

// A pipe, a FIFO, a socket or a terminal: what `<(pass show site)` or
// `cat key | ferncove --key-file /dev/stdin` hands over. It has no size to
// check first and no rights of a file to warn about.
bool is_a_stream(mode_t mode) {
    return S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode);
}

// Opened blocking, unlike the site's files: a FIFO named here is meant to
// be waited on until its writer comes, and a pipe read without waiting
// could end before the writer has written.
unique_fd open_key_source(const std::string &path) {
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        throw read_failure(std::strerror(errno));
    return fd;
}

key_file_contents read_key_file(const std::string &path) {
    try {
        const unique_fd fd = open_key_source(path);
        struct stat st {};
        if (fstat(fd.get(), &st) != 0)
            throw read_failure(std::strerror(errno));
        if (S_ISDIR(st.st_mode))
            throw read_failure("it is a folder");
        const bool stream = is_a_stream(st.st_mode);
        if (!stream && !S_ISREG(st.st_mode))
            throw read_failure("not a regular file or a pipe");
        if (!stream && st.st_size > static_cast<off_t>(key_file_limit))
            throw too_large(path);
        std::string text = read_at_most_the_limit(fd.get());
        if (text.size() > key_file_limit)
            throw too_large(path);
        if (stream)
            return {std::move(text), std::nullopt, std::nullopt};
        return {std::move(text), st.st_mode, identity_from(st)};
    } catch (const read_failure &e) {
        throw unreadable(path, e.what());
    }
}

// /dev/stdin, /dev/fd/N and the like name a descriptor the shell opened:
// there is no key file of the user's to make private under that name.
bool names_a_descriptor(const std::string &path) {
    return path.starts_with("/dev/") || path.starts_with("/proc/");
}

std::optional<std::string> exposure_warning(const std::string &path,
                                            std::optional<mode_t> file_mode) {
    if (!file_mode || (*file_mode & (S_IRGRP | S_IROTH)) == 0 || names_a_descriptor(path))
        return std::nullopt;
    const mode_t mode = *file_mode;
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
    return "warning: the key file " + shown(path) + " can be read by other users (mode " + octal +
           "); make it yours alone with chmod 600";
}

bool holds_control_byte(const std::string &key) {
    return std::any_of(key.begin(), key.end(),
                       [](char ch) { return is_c0_or_del(static_cast<unsigned char>(ch)); });
}

} // namespace

api_key read_api_key(const std::optional<std::string> &key_file, const char *environment_value) {
    std::string source;
    api_key result;
    if (key_file) {
        source = "the key file " + shown(*key_file);
        key_file_contents contents = read_key_file(*key_file);
        result.key = without_trailing_newlines(std::move(contents.text));
        result.warning = exposure_warning(*key_file, contents.mode);
        result.file = contents.identity;
    } else if (environment_value != nullptr) {
        source = key_variable;
        result.key = without_trailing_newlines(environment_value);
    } else {
        throw failure(failure_kind::missing_key, std::string("no API key: set ") + key_variable +
                                                     " or name a file with --key-file");
    }
    if (result.key.empty())
        throw failure(failure_kind::missing_key, "no API key: " + source + " is empty");
    if (holds_control_byte(result.key))
        throw failure(failure_kind::missing_key,
                      "unusable API key: " + source + " holds a control byte");
    return result;
}

} // namespace ferncove_cli
