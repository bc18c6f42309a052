/*
 * Recognises the API key and the tool's state folder among the things about to be sent. The
 * constructor records the key, its file's identity and the state folder's resolved path and
 * identity, and the const methods compare candidates with these. The three reason functions serve
 * an entry of a folder, a resolved target and an open descriptor, and share holds_key for the
 * content. Identity and size are checked first, so few files are read. never_sending repeats the
 * key check when a file is opened for sending.
 */
#include "sync/never_sent.hpp"

#include "base/api_key.hpp"
#include "base/file_reading.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace fs = std::filesystem;

namespace ferncove_cli {

namespace {

// The key file's line endings are dropped by without_trailing_newlines();
// a copy with more of them than this is not looked for, so that only a
// few sizes of file are ever read.
constexpr std::uintmax_t most_line_ending_bytes = 2;

// Inode numbers are unique only within a device, so both are compared. A hard link to the key file
// counts as the same file.
bool same_file(const file_identity &a, const file_identity &b) {
    return a.device == b.device && a.inode == b.inode;
}

skipped_entry holding_the_key(std::string name) {
    return {std::move(name), std::string(holds_the_key), left_out_kind::api_key};
}

} // namespace

never_sent::never_sent(std::string key, std::optional<file_identity> key_file,
                       const std::optional<fs::path> &state_folder)
    : key_(std::move(key)), key_file_(key_file) {
    if (!state_folder)
        return;
    std::error_code ec;
    fs::path canonical = fs::canonical(*state_folder, ec);
    struct stat st {};
    if (ec || stat(canonical.c_str(), &st) != 0)
        return; // not made yet: no file of it can be in a folder walked now
    // Set only once both calls have succeeded, so the path and the identity are either both
    // present or both absent.
    state_folder_ = std::move(canonical);
    state_identity_ = identity_from(st);
}

// A key of 40 bytes accepts sizes 40 to 42. holds_key applies this to the recorded size and again
// to the bytes it got.
bool never_sent::may_be_a_copy(std::uintmax_t size) const {
    return size >= key_.size() && size <= key_.size() + most_line_ending_bytes;
}

bool never_sent::holds_key(int fd, const file_identity &identity) const {
    // The key file itself is recognised whatever its present size or content.
    if (key_file_ && same_file(identity, *key_file_))
        return true;
    // Without the first test an empty key would equal any empty file.
    if (key_.empty() || !may_be_a_copy(identity.size))
        return false;
    // One byte more than a copy can hold shows a file grown since.
    std::string text(key_.size() + most_line_ending_bytes + 1, '\0');
    ssize_t got = 0;
    do
        got = pread(fd, text.data(), text.size(), 0);
    while (got < 0 && errno == EINTR);
    // For a 40-byte key the buffer is 43 bytes; getting 43 means the file is too long now, and
    // under 40 that it has shrunk.
    if (got < 0 || !may_be_a_copy(static_cast<std::uintmax_t>(got)))
        return false;
    text.resize(static_cast<std::size_t>(got));
    return without_trailing_newlines(std::move(text)) == key_;
}

bool never_sent::is_state_folder(const struct stat &st) const {
    return state_identity_ && same_file(identity_from(st), *state_identity_);
}

bool never_sent::in_state_folder(const fs::path &canonical) const {
    if (!state_folder_)
        return false;
    // Compares whole path components, so "/h/state2" is not below "/h/state" while "/h/state/x"
    // is. The match is textual, hence the need for a path with links resolved.
    const auto [end, unused] = std::mismatch(state_folder_->begin(), state_folder_->end(),
                                             canonical.begin(), canonical.end());
    return end == state_folder_->end();
}

std::optional<skipped_entry> never_sent::reason_for(int folder_fd, const std::string &name,
                                                    const struct stat &st) const {
    if (S_ISDIR(st.st_mode) && is_state_folder(st))
        return skipped_entry{name, std::string(the_state_folder), left_out_kind::state_folder};
    if (!S_ISREG(st.st_mode))
        return std::nullopt;
    const file_identity identity = identity_from(st);
    // Done before opening, so the key file is reported even when it cannot be opened.
    if (key_file_ && same_file(identity, *key_file_))
        return holding_the_key(name);
    if (!may_be_a_copy(identity.size))
        return std::nullopt;
    // `folder_fd` is the folder directly holding the entry, so only the last part of the name is
    // opened; the reason keeps the full name.
    const std::string base = fs::path(name).filename().string();
    // O_NOFOLLOW refuses a link put in the file's place since the lstat, and O_NONBLOCK keeps a
    // pipe put there from stalling the open.
    const unique_fd fd(
        openat(folder_fd, base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // One that cannot be opened now is told when it is hashed.
    if (fd && holds_key(fd.get(), identity))
        return holding_the_key(name);
    return std::nullopt;
}

std::optional<skipped_entry> never_sent::reason_for_target(const fs::path &target) const {
    if (in_state_folder(target))
        return skipped_entry{{}, std::string(the_state_folder), left_out_kind::state_folder};
    const unique_fd fd(open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    // Taken from the descriptor, so the identity belongs to the very file that is then read.
    const std::optional<file_identity> identity = identity_of_open(fd.get());
    if (identity && holds_key(fd.get(), *identity))
        return holding_the_key({});
    return std::nullopt;
}

std::optional<skipped_entry> never_sent::reason_for_opened(int fd, const struct stat &st) const {
    std::error_code ec;
    // On Linux this link leads to the path of the open file. If resolving it fails, the identity
    // test still recognises the state folder itself.
    const fs::path canonical = fs::canonical("/proc/self/fd/" + std::to_string(fd), ec);
    if (is_state_folder(st) || (!ec && in_state_folder(canonical)))
        return skipped_entry{{}, std::string(the_state_folder), left_out_kind::state_folder};
    if (S_ISREG(st.st_mode) && holds_key(fd, identity_from(st)))
        return holding_the_key({});
    return std::nullopt;
}

file_opener never_sending(file_opener open, const never_sent &guard) {
    return [open = std::move(open), &guard](std::size_t index, const local_file &file) {
        // Opens first and checks afterwards, so the descriptor examined is the one handed on.
        opened_file opened = open(index, file);
        const std::optional<file_identity> identity =
            opened.identity ? opened.identity : identity_of_open(opened.fd.get());
        if (identity && guard.holds_key(opened.fd.get(), *identity))
            throw changed_entry(std::string(holds_the_key), left_out_kind::api_key);
        return opened;
    };
}

} // namespace ferncove_cli
