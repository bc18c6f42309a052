// Writing a file whole: every byte, and a replacement that a crash at any
// point leaves either with the old content or with all of the new one.
#pragma once

#include "unique_fd.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace ferncove_support {

// Writes every byte of `text` to `fd`, again after an interruption. False,
// with errno set, when a write fails.
[[nodiscard]] bool write_all(int fd, std::string_view text);

// The step of a replacement that failed, if one did.
enum class replace_step { none, write, sync, close, rename, sync_folder };

struct replace_outcome {
    replace_step failed = replace_step::none;
    int error = 0; // errno of the failed step
    explicit operator bool() const { return failed == replace_step::none; }
};

// Puts `content` in the place of the entry `name` of the open folder
// `folder`: it is written to `file`, a new file of the caller's making named
// `temporary` in the same folder, which is synced, closed and renamed over
// `name`; then the folder is synced, so that the rename itself survives a
// crash. Which content a reader of `name` finds is always whole, the old or
// the new. When a step fails the temporary file is removed and the outcome
// tells the step and its errno.
[[nodiscard]] replace_outcome replace_with(unique_fd file, int folder, const std::string &temporary,
                                           const std::string &name, std::string_view content);
// The same, for content too large to hold whole: `write` writes it to the
// descriptor it is given, returning false (errno set) when a write fails.
[[nodiscard]] replace_outcome replace_with(unique_fd file, int folder, const std::string &temporary,
                                           const std::string &name,
                                           const std::function<bool(int fd)> &write);

} // namespace ferncove_support
