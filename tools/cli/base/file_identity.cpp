/*
 * Turns what stat reports into identities that can be compared, and judges whether one is old
 * enough to vouch for a digest.
 */
#include "base/file_identity.hpp"

#include <sys/stat.h>

#include <ctime>

namespace ferncove_cli {

namespace {

std::int64_t nanoseconds(const timespec &time) {
    // The cast comes before the multiplication, so the product is 64 bits wide even where time_t
    // is narrower.
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

} // namespace

file_identity identity_from(const struct stat &st) {
    return file_identity{
        static_cast<std::uintmax_t>(st.st_dev), static_cast<std::uintmax_t>(st.st_ino),
        static_cast<std::uintmax_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

std::optional<file_identity> identity_of(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return identity_from(st);
}

std::optional<file_identity> identity_of_open(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return std::nullopt;
    return identity_from(st);
}

std::int64_t wall_clock_ns() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}

bool identity_is_settled(const file_identity &identity, std::int64_t hashing_began_ns) {
    // With hashing begun at 10 s, latest is 8 s: times of exactly 8 s pass, while 8.5 s, or a time
    // in the future, does not.
    const std::int64_t latest = hashing_began_ns - racy_margin_ns;
    return identity.mtime_ns <= latest && identity.ctime_ns <= latest;
}

} // namespace ferncove_cli
