/*
 * Keeps changes in an append-only journal beside a snapshot, both reached through one folder
 * descriptor. Each line carries a CRC-32 of its change, made by journal_line and verified by
 * change_of_line. Appending grows the journal until compaction_due says it has caught up with the
 * snapshot; compact then replaces the snapshot and empties the journal, in that order. The two
 * sizes held in memory drive that decision, so every method that alters a file updates them too.
 */
#include "journal.hpp"

#include "atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

namespace ferncove_support {

namespace {

// CRC-32 with the bits reversed, worked out at compile time. Entry 128, for example, shifts down
// to 1 in seven rounds and in the eighth becomes 0xEDB88320.
constexpr std::array<std::uint32_t, 256> crc_table = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}();

constexpr std::size_t check_digits = 8;

bool is_lowercase_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

std::string hex8(std::uint32_t value) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(check_digits, '0');
    // Fills from the right, so small values keep their leading zeros: 0x1a2b gives "00001a2b".
    // change_of_line depends on this fixed width.
    for (std::size_t i = check_digits; i-- > 0; value >>= 4)
        text[i] = digits[value & 0xF];
    return text;
}

} // namespace

std::uint32_t crc32_of(std::string_view text) {
    std::uint32_t c = 0xFFFFFFFFU;
    for (const char byte : text)
        c = crc_table[(c ^ static_cast<unsigned char>(byte)) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFU;
}

// An empty change has the checksum 0 and gives "00000000 " and the newline.
std::string journal_line(std::string_view change) {
    std::string line = hex8(crc32_of(change));
    line.reserve(check_digits + change.size() + 2);
    line += ' ';
    line += change;
    line += '\n';
    return line;
}

// Expects the line without its newline, which the checksum does not cover. The result points into
// line and lives no longer than it does.
std::optional<std::string_view> change_of_line(std::string_view line, bool unchecked_lines) {
    // The first character decides: a line starting with a lowercase hex digit must pass the check
    // even when unchecked lines are allowed. "set x" can pass unchecked, "add x" cannot.
    if (line.empty() || !is_lowercase_hex(line[0]))
        return unchecked_lines && !line.empty() ? std::optional(line) : std::nullopt;
    if (line.size() <= check_digits || line[check_digits] != ' ' ||
        !std::all_of(line.begin(), line.begin() + check_digits, is_lowercase_hex))
        return std::nullopt;
    const std::string_view change = line.substr(check_digits + 1);
    if (hex8(crc32_of(change)) != line.substr(0, check_digits))
        return std::nullopt;
    return change;
}

// Works on its own copy of the folder descriptor, so the caller may close the one it passed.
journal::journal(int folder, std::string where, std::string snapshot_name, std::string journal_name,
                 mode_t mode, std::uint64_t least_bound)
    : folder_(::fcntl(folder, F_DUPFD_CLOEXEC, 0)), where_(std::move(where)),
      snapshot_name_(std::move(snapshot_name)), journal_name_(std::move(journal_name)), mode_(mode),
      least_bound_(least_bound) {
    if (!folder_)
        fail("cannot open the folder of", journal_name_);
    // Looked up before openat, which creates a missing journal and so would hide that it is new.
    struct stat info {};
    const bool existed =
        ::fstatat(folder_.get(), journal_name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    // With O_APPEND each write lands at the current end, so after compact empties the file the
    // next one starts at offset 0.
    file_.reset(::openat(folder_.get(), journal_name_.c_str(),
                         O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode_));
    if (!file_)
        fail("cannot open", journal_name_);
    if (::fstat(file_.get(), &info) != 0)
        fail("cannot look at", journal_name_);
    if (!S_ISREG(info.st_mode)) {
        // fail builds its exception from errno, and no system call has set it here.
        errno = EINVAL;
        fail("not a regular file:", journal_name_);
    }
    journal_size_ = static_cast<std::uint64_t>(info.st_size);
    // A change synced into a file that the folder does not yet hold would
    // be lost with it.
    if (!existed && ::fsync(folder_.get()) != 0)
        fail("cannot sync the folder of", journal_name_);
    if (::fstatat(folder_.get(), snapshot_name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
        snapshot_size_ = static_cast<std::uint64_t>(info.st_size);
}

void journal::fail(const std::string &what, const std::string &name) const {
    throw std::system_error(errno, std::generic_category(), what + " " + where_ + "/" + name);
}

std::string journal::read() const {
    std::string text;
    char buffer[1 << 16];
    // pread takes its own offset, so reading starts at the beginning whatever was appended before.
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(file_.get(), buffer, sizeof buffer, at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            fail("cannot read", journal_name_);
        if (got == 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(got));
        at += got;
    }
}

void journal::append(std::string_view lines, bool sync) {
    if (!write_all(file_.get(), lines))
        fail("cannot write", journal_name_);
    journal_size_ += lines.size();
    // Without sync the lines may still be lost in a crash, until a later synced append or the
    // system writes them out.
    if (sync && ::fdatasync(file_.get()) != 0)
        fail("cannot sync", journal_name_);
}

bool journal::compaction_due() const {
    // With a bound of 4096, a snapshot of 100 bytes makes compaction due at 4096 and one of 9000
    // at 9000. A large snapshot is thus not rewritten for a few small changes.
    return journal_size_ >= std::max(snapshot_size_, least_bound_);
}

void journal::compact(std::string_view snapshot) {
    compact([snapshot](const piece_sink &put) { return put(snapshot); });
}

void journal::compact(const std::function<bool(const piece_sink &put)> &write) {
    const std::string temporary = snapshot_name_ + ".partial";
    unique_fd fd(::openat(folder_.get(), temporary.c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode_));
    // The mode is set again: an old temporary file keeps its own.
    if (!fd || ::fchmod(fd.get(), mode_) != 0)
        fail("cannot create", temporary);
    std::uint64_t written = 0;
    const replace_outcome outcome =
        replace_with(std::move(fd), folder_.get(), temporary, snapshot_name_, [&](int file) {
            // Each piece is counted on its way to the file, which gives the snapshot's size
            // without asking for it afterwards.
            return write([&](std::string_view piece) {
                written += piece.size();
                return write_all(file, piece);
            });
        });
    // Brings back the errno of the failed step for fail; cleaning up may have changed it.
    errno = outcome.error;
    switch (outcome.failed) {
    case replace_step::none:
        break;
    case replace_step::write:
    case replace_step::close:
        fail("cannot write", temporary);
    case replace_step::sync:
        fail("cannot sync", temporary);
    case replace_step::rename:
        fail("cannot replace", snapshot_name_);
    case replace_step::sync_folder:
        fail("cannot sync the folder of", snapshot_name_);
    }
    snapshot_size_ = written;
    // Reached only once the new snapshot is synced in place; emptying the journal sooner could
    // lose changes in a crash. A crash just before this leaves journal lines that the snapshot may
    // already include.
    if (::ftruncate(file_.get(), 0) != 0)
        fail("cannot empty", journal_name_);
    journal_size_ = 0;
}

void journal::remove() {
    for (const std::string &name : {snapshot_name_, journal_name_}) {
        // A missing file counts as removed, so a call that failed halfway can be repeated.
        if (::unlinkat(folder_.get(), name.c_str(), 0) != 0 && errno != ENOENT)
            fail("cannot remove", name);
    }
    if (::fsync(folder_.get()) != 0)
        fail("cannot sync the folder of", journal_name_);
    journal_size_ = 0;
    snapshot_size_ = 0;
}

} // namespace ferncove_support
