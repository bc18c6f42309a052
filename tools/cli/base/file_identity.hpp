// What a local file was when it was hashed, as the file system tells it
// without reading the content: enough to see that a file was changed,
// replaced or touched since, and (with the racy-time rule below) enough to
// trust a digest taken earlier instead of reading the file again.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

namespace ferncove_cli {

struct file_identity {
    std::uintmax_t device = 0;
    std::uintmax_t inode = 0;
    std::uintmax_t size = 0;
    std::int64_t mtime_ns = 0;
    // Set by the kernel on every write and every change of the metadata
    // (utimensat included), so restoring a file's mtime does not hide a
    // change.
    std::int64_t ctime_ns = 0;
    bool operator==(const file_identity &) const = default;
};

// The identity that stat(2) gave.
file_identity identity_from(const struct stat &st);

// The identity of the file at `path` (links followed), or nothing when it
// cannot be found.
std::optional<file_identity> identity_of(const std::string &path);
// The identity of an open file, or nothing when fstat(2) fails.
std::optional<file_identity> identity_of_open(int fd);

// The wall clock (CLOCK_REALTIME, the clock file times are taken from) in
// nanoseconds since the epoch.
std::int64_t wall_clock_ns();

// File times come from a coarse kernel clock: a file written again within
// the same tick after it was hashed keeps its mtime and ctime. An identity
// seen when hashing began at `hashing_began_ns` may stand for the content
// later only when both times are older than that moment by this margin,
// far more than any tick, so that a later write must move them.
inline constexpr std::int64_t racy_margin_ns = 2'000'000'000;
bool identity_is_settled(const file_identity &identity, std::int64_t hashing_began_ns);

} // namespace ferncove_cli
