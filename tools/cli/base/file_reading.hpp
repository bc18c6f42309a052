// Reading local files with the reason of any failure kept, for the callers
// to name in their own words.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

#include "unique_fd.hpp"

namespace ferncove_cli {

using ferncove_support::unique_fd;

// Why a file could not be read: what() is the reason alone, e.g.
// "Permission denied" or "not a regular file".
class read_failure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Opens a regular file for reading. O_NONBLOCK keeps a FIFO put in the
// file's place from blocking the open; reads of a regular file are not
// affected by it.
unique_fd open_regular_file(const std::string &path);

// Reads what is there, up to `size` bytes; 0 at the end of the file.
std::size_t read_some(int fd, char *buffer, std::size_t size);

// The whole file, or nothing when there is none: no such file, or a file
// where a folder above it would be.
std::optional<std::string> read_file_if_present(const std::string &path);
// The same for `path` taken from the open folder `folder`.
std::optional<std::string> read_file_if_present_at(int folder, const std::string &path);

// Why a file cannot be uploaded now, or nothing when it can be opened for
// reading and is a regular file.
std::optional<std::string> unreadable_reason(const std::string &path);

} // namespace ferncove_cli
