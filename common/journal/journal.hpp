// A journal: a state kept as a snapshot file, written whole now and then,
// and the changes made since, appended to a second file one a line.
//
// Each line is "CCCCCCCC CHANGE\n": the CRC-32 of CHANGE in 8 lowercase hex
// digits, a space, and the change's own text, which holds no newline.
// Lines written before this form existed have no check (they start with
// '{', '+' or '-', never with a hex digit); a user that has such files
// replays them too, as they are.
//
// Reading a journal back tells two things apart:
//  - a torn last line: the text after the last newline. A write cut short
//    by a crash leaves it, and since its write never finished, nothing that
//    waited for it happened (a change that must be on disk first is synced,
//    and the sync had not returned). It is left out, and the rest replayed.
//  - damage: a complete line whose check fails, or whose change cannot be
//    read. Then the whole state is void, snapshot and journal alike, and its
//    user starts from nothing. The lines after a damaged one may depend on
//    it (a deletion undoing a store, a store after a deletion), and keeping
//    only those before it can leave an entry that claims what is no longer
//    true: the tool would skip a file the site no longer holds. Both users
//    can rebuild from the truth instead (the tool sends every file and
//    learns again, the emulator hashes its stored files again), which costs
//    time once but never gives a wrong answer.
//
// Every change sets what it names to a state of its own, so replaying a
// line over a snapshot that holds it already changes nothing. Compaction
// relies on that: the snapshot is replaced first (through a temporary file,
// synced and renamed, common/atomic_file), and only then is the journal
// emptied; a crash between the two leaves a journal that replays over the
// new snapshot to the same state.
#pragma once

#include "unique_fd.hpp"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferncove_support {

// CRC-32 (the polynomial of zlib and PNG).
std::uint32_t crc32_of(std::string_view text);

// The journal line of a change; `change` holds no newline.
std::string journal_line(std::string_view change);

// What replaying a journal's text found.
struct replay_outcome {
    std::optional<std::string> damage; // why the state is void, when it is
    bool torn_tail = false;            // a last line cut short was left out
};

// Calls `apply` with each change of `text`, in order, up to the first
// damage. `apply` returns false for a change it cannot read (damage too).
// Lines without a check are taken as changes when `unchecked_lines` allows.
template <class Apply>
replay_outcome replay_journal(std::string_view text, Apply &&apply, bool unchecked_lines);

// The change of one complete line (without its newline), or nothing when
// its check fails. A line without a check is itself when `unchecked_lines`.
std::optional<std::string_view> change_of_line(std::string_view line, bool unchecked_lines);

// The two files of a journal in an open folder. Every failure throws
// std::system_error, its text naming the file by `where` (the folder's
// path, for messages) and the step that failed.
class journal {
  public:
    // Opens (or makes, with `mode`, then syncs the folder so that the new
    // file survives a crash) the journal `journal_name` beside the snapshot
    // `snapshot_name`, never through a link. Compaction is due once the
    // journal is as large as the snapshot, and at least `least_bound` bytes.
    journal(int folder, std::string where, std::string snapshot_name, std::string journal_name,
            mode_t mode, std::uint64_t least_bound = std::uint64_t{1} << 20);

    // The journal's text, from its start.
    std::string read() const;
    // Appends whole lines; with `sync`, they are on disk (fdatasync) when
    // this returns.
    void append(std::string_view lines, bool sync);
    // Whether the journal has grown past the bound.
    bool compaction_due() const;
    // Bytes in the journal since it was last emptied.
    std::uint64_t size() const { return journal_size_; }
    // Replaces the snapshot with `snapshot` and then empties the journal.
    void compact(std::string_view snapshot);
    // The same for a snapshot written piece by piece, never held whole:
    // `write` hands each piece to the function it is given, which returns
    // false when the piece could not be written; `write` then returns false.
    using piece_sink = std::function<bool(std::string_view piece)>;
    void compact(const std::function<bool(const piece_sink &put)> &write);
    // Removes both files and syncs the folder: nothing is left to replay.
    void remove();

  private:
    [[noreturn]] void fail(const std::string &what, const std::string &name) const;

    unique_fd folder_;
    std::string where_;
    std::string snapshot_name_;
    std::string journal_name_;
    mode_t mode_;
    std::uint64_t least_bound_;
    unique_fd file_;
    std::uint64_t journal_size_ = 0;
    std::uint64_t snapshot_size_ = 0;
};

// A change is a value: `text()` gives its line's content, and
// `apply_change(memory, change)` (found by argument-dependent lookup) makes it in
// memory, the same function for a change made now and for one replayed.
// `commit` makes `changes` in memory and appends their lines in one write
// (synced when `sync`). Memory takes them even when the write fails (it
// throws then): the change has been made, or is about to be, and the caller
// decides what a record that could not keep up is worth.
template <class Memory, class Change>
void commit(journal &on_disk, Memory &memory, const std::vector<Change> &changes, bool sync) {
    std::string lines;
    for (const Change &change : changes) {
        lines += journal_line(change.text());
        apply_change(memory, change);
    }
    if (!lines.empty())
        on_disk.append(lines, sync);
}

template <class Apply>
replay_outcome replay_journal(std::string_view text, Apply &&apply, bool unchecked_lines) {
    replay_outcome outcome;
    for (std::size_t line_number = 1; !text.empty(); ++line_number) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            outcome.torn_tail = true;
            return outcome;
        }
        const std::optional<std::string_view> change =
            change_of_line(text.substr(0, end), unchecked_lines);
        if (!change) {
            outcome.damage = "line " + std::to_string(line_number) + " fails its check";
            return outcome;
        }
        if (!apply(*change)) {
            outcome.damage = "line " + std::to_string(line_number) + " is not a change";
            return outcome;
        }
        text.remove_prefix(end + 1);
    }
    return outcome;
}

} // namespace ferncove_support
