// The record of what push sent: for each site path, the size and SHA-1 of
// the content last uploaded there successfully, or found there by the
// listing, so that a later push can skip a file the site already holds
// without reading it. The site's listing gives each file's size and SHA-1,
// and judges first (push/plan.hpp, judged_by_site()); this record decides
// alone only for a path the listing holds without a SHA-1, and otherwise
// spares reading the files whose identity it recorded.
//
// One record per API key (so per site), in the state folder, in a file
// named by the key's fingerprint: the first 16 hex digits of the SHA-256 of
// the key. The key itself is never written anywhere.
//
// The file is JSON, version 3:
//   {"version": 3, "files": {"PATH": {"size": N, "sha1": "40 lowercase hex
//    digits", "local": {"device": N, "inode": N, "mtime_ns": N,
//    "ctime_ns": N}}, ...}}
// paths exactly as uploaded, relative to the site's root. "local" is
// optional: the identity of the local file that was sent, or later read
// and found with this content (its size is "size"), present only when that identity had settled
// before the file was hashed (identity_is_settled()). A later push takes the recorded SHA-1
// without reading a file whose identity is exactly this one; any other
// file is read and hashed. "device" and "inode" are never negative; the
// times may be (files dated before 1970). Versions 1 and 2 recorded
// SHA-256 ("sha256", 64 digits; version 1 without "local"), which the
// listing cannot be compared with: they are still read, each entry with
// its digest not known (an empty sha1, equal to no content's), so that
// its file is read and judged again, never skipped on it; the next write
// leaves such entries out and makes the file version 3.
// JSON carries only UTF-8, so a path that is not valid UTF-8 is never
// recorded and is always sent again (push refuses such names anyway). A
// record that cannot be read as exactly this format (truncated, garbage,
// wrong types, a member too many or missing, another version) is ignored
// as a whole and reported as a warning: every file is then read and sent,
// and the next update writes a sound record in its place.
//
// The record says only what the site is known to hold. Before a request
// is sent, the entries of the paths it touches are dropped, durably (the
// drop is on disk before the first byte goes out); an upload's entries are
// written back only from its successful answer, with the digest of the
// bytes sent, or from a listing that gave the SHA-1 of the file as read
// (the site's own answer too). A lost answer, a failure, a crash, or a file changed during
// its send leaves them absent, so the next push sends those files again.
//
// One writer per site: an object holds an exclusive flock(2) on
// "<fingerprint>.lock" beside the record from its construction to its
// end, so that two commands with the same key on this machine never
// interleave (the second waits). Changes are appended to the journal
// "<fingerprint>.journal" (common/journal: one change a line, each line
// with its CRC-32), a JSON object each:
//   {"drop": ["PATH", ...]}       these entries are gone
//   {"forget": ["PATH", ...]}     these and everything recorded below them
//   {"set": {"PATH": ENTRY, ...}} these entries, as in "files" above
// Lines that older versions wrote, without a check, are still read.
// A drop or forget is synced before the call returns, after the sets
// recorded before it; a set is not: the object's own thread appends sets
// about once a second (sooner once they reach a mebibyte), so that a
// sending thread never waits for the disk on their account (lost in a
// crash, their entries are merely absent).
// The journal is folded into the record file (written whole through
// "<fingerprint>.json.partial": fsync, rename, fsync of the folder) when
// the object is opened, when it is finished, and whenever the journal has
// grown as large as the record file (and at least a mebibyte), so the
// record is never rewritten whole for each request. A crash leaves the
// record file old or new and the journal replayable over either: each
// line sets or removes entries, so replaying it again changes nothing. A
// last line cut short by a crash is ignored (it was not synced, so its
// request was not sent); any other line that fails its check or cannot be
// read makes the whole record damaged. Temporary files that older versions
// left after a crashed write ("<fingerprint>.json.tmp-*") are removed when
// the record is opened.
//
// The record is never a reason to fail a push for what it holds:
// a record that cannot be read is reported and ignored. Nor is a record
// that cannot be written (a full or read-only state folder): any write
// that fails (a drop, the answers' lines, a fold) removes the record file
// and its journal, synced, and turns the object off with one warning:
// from then on it records nothing and holds nothing, so every file still
// to be judged is sent. Sending a request whose drop could not be written
// would otherwise leave an entry claiming what the site may no longer
// hold, for a later command with room again to trust. Only when the files
// cannot be removed either does a drop throw, and its request is not
// sent. A state folder where the record cannot be opened at all makes the
// object unusable, with one warning (the record removed when its lock was
// taken): the caller then sends everything and records nothing. What it
// cannot notice alone, where the listing gives no SHA-1: a file changed on
// the site by anything other than this tool at the same size, as long as
// the listing still holds it; and a local file
// changed without moving its identity, which takes a wall clock set back
// past its recorded times (or a file system that keeps no such times):
// push --full reads every file whatever the record says.
#pragma once

#include "base/file_identity.hpp"
#include "base/file_reading.hpp"
#include "sync/content_hash.hpp"
#include "sync/record_format.hpp"

#include "journal.hpp"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ferncove_cli {

// $XDG_STATE_HOME/ferncove when that is an absolute path, else
// $HOME/.local/state/ferncove when HOME is absolute; nothing when neither
// is (relative values are ignored, as the XDG rules say).
std::optional<std::filesystem::path> state_folder_from(const char *xdg_state_home,
                                                       const char *home);

// The first 16 hex digits of the SHA-256 of the key.
std::string key_fingerprint(std::string_view api_key);

struct recorded_upload {
    std::string site_path;
    content_digest content;
    // The settled identity of the file sent, or nothing to record none.
    std::optional<file_identity> local = std::nullopt;
};

// Called while the record is held by another command: `first` is true
// on the first call only. It may throw to give up waiting; the lock is
// tried again about every 100 ms.
using lock_waiting = std::function<void(bool first)>;

// Leading and trailing '/' on a site path are ignored, as the service
// takes "/blog/", "/blog" and "blog" for one path.
// Every member may be called from several threads at once.
class record {
  public:
    // Takes the site's lock (waiting while another command holds it), then
    // reads the record of `api_key` in `folder` and folds its journal in.
    // A missing record (or folder) is an empty one; a damaged one is empty
    // and leaves a warning; a folder where the record cannot be written
    // leaves the object unusable, with a warning. `locked` is called once
    // the lock is held, before the record is read: what has to see any
    // other command's changes to the site, and need not wait for the
    // record, can start there.
    record(std::filesystem::path folder, std::string_view api_key, const lock_waiting &waiting = {},
           const std::function<void()> &locked = {});
    // Folds the journal into the record, as finish() does, ignoring failures.
    ~record();
    record(const record &) = delete;
    record &operator=(const record &) = delete;

    const std::filesystem::path &file() const { return file_; }
    const std::vector<std::string> &load_warnings() const { return load_warnings_; }
    // Whether changes can be recorded; when not, nothing should be skipped
    // on the record's word, since it cannot be kept true. (Once turned
    // off, the object holds nothing to skip on.)
    bool usable() const { return usable_; }

    // Whether the site already holds this content at `site_path`: the
    // listing holds the path, and the record holds the same size and
    // SHA-1 for it. Anything else is to be sent.
    bool unchanged(std::string_view site_path, const content_digest &local, bool listed) const;
    std::optional<content_digest> recorded(std::string_view site_path) const;
    // Whether it holds an entry for `site_path`, whatever its content.
    bool holds(std::string_view site_path) const;
    std::optional<recorded_file> entry(std::string_view site_path) const;
    // The recorded digest of `site_path` when the local file's identity is
    // `current` exactly (size included), so that it need not be read.
    std::optional<content_digest> digest_for(std::string_view site_path,
                                             const file_identity &current) const;

    // Before a request that uploads to these paths: their entries are
    // dropped, on disk before this returns. When that cannot be written,
    // the record is removed and turned off instead; the warnings returned
    // say so, once. Throws failure (local_file) when it cannot be removed
    // either: the request must then not be sent.
    std::vector<std::string> drop_before_sending(const std::vector<std::string> &site_paths);
    // Before a request that deletes these paths: each is forgotten with
    // everything recorded below it, since deleting a folder deletes its
    // contents. On disk before this returns; throws as drop_before_sending().
    std::vector<std::string> forget_before_deleting(const std::vector<std::string> &deleted_paths);

    // After a request that uploaded these files successfully. Returns a
    // warning when the journal could not be written (once: later writes
    // that fail say nothing more).
    std::vector<std::string> record_uploads(const std::vector<recorded_upload> &uploads);
    // After a push read these files and found each with the content
    // recorded for its path: records their identities, so that the next
    // push need not read them again. An entry that now holds other content
    // or none is left as it is. Written as record_uploads() writes.
    std::vector<std::string> record_identities(const std::vector<recorded_upload> &files);

    // Appends the lines of answers not yet written to the journal, now,
    // unsynced: a thread of the object's own does it about once a second
    // while there are any, and a drop, a forget or finish() first.
    void write_answers();

    // Stops that thread and folds the journal into the record file.
    // Returns its warnings and those of the thread's writes.
    std::vector<std::string> finish();

  private:
    template <class Look> auto looked_up(std::string_view site_path, Look &&look) const;
    void load();
    void open_journal();
    void compact(std::vector<std::string> &warnings);
    void append(const std::string &text, bool sync, std::vector<std::string> &warnings);
    std::vector<std::string>
    commit_synced(const std::function<record_change(const entry_map &)> &change_of);
    std::vector<std::string> set_entries(const record_change &set);
    void fold();
    bool remove_record();
    bool turn_off(const std::error_code &reason);
    void queue(std::string line);
    void write_in_background();
    void stop_writer();
    std::vector<std::string> taken_warnings();
    std::string write_warning(const std::string &reason) const;

    std::filesystem::path folder_;
    std::filesystem::path file_;
    std::filesystem::path journal_file_;
    std::filesystem::path lock_file_;
    std::vector<std::string> load_warnings_;
    bool usable_ = false;
    unique_fd lock_;           // held for the object's life: the site's one writer
    std::mutex io_mutex_;      // held while the journal or the record is written
    mutable std::mutex mutex_; // guards what follows; held to write the record, never to sync
    std::string pending_;      // lines of answers not yet in the journal
    std::vector<std::string> answer_warnings_; // from the writer, not yet told
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread writer_;
    entry_map entries_;
    std::optional<ferncove_support::journal> journal_; // the journal beside file_
    std::atomic<bool> journal_written_ = false;        // changes since the last fold
    bool write_failed_ = false;                        // a failure has been reported once
    // The record could not be written and was removed: nothing more is
    // recorded or read by this object. Set under both mutexes.
    bool off_ = false;
};

} // namespace ferncove_cli
