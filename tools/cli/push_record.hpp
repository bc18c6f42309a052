// The record of what push sent: for each site path, the size and SHA-256
// of the content last uploaded there successfully, so that a later push can
// skip a file the site already holds. The service's listing gives paths
// only; this record is what tells an unchanged file from a changed one.
//
// One record per API key (so per site), in the state folder, in a file
// named by the key's fingerprint: the first 16 hex digits of the SHA-256 of
// the key. The key itself is never written anywhere.
//
// The file is JSON, version 2:
//   {"version": 2, "files": {"PATH": {"size": N, "sha256": "64 lowercase hex
//    digits", "local": {"device": N, "inode": N, "mtime_ns": N,
//    "ctime_ns": N}}, ...}}
// paths exactly as uploaded, relative to the site's root. "local" is
// optional: the identity of the local file that was sent, or later read
// and found with this content (its size is "size"), present only when that identity had settled
// before the file was hashed (identity_is_settled()). A later push takes the recorded SHA-256
// without reading a file whose identity is exactly this one; any other
// file is read and hashed. "device" and "inode" are never negative; the
// times may be (files dated before 1970). Version 1 is the same without
// "local"; it is still read, and the next write makes it version 2.
// JSON carries only UTF-8, so a path that is not valid UTF-8 is never
// recorded and is always sent again (push refuses such names anyway). A
// record that cannot be read as exactly this format (truncated, garbage,
// wrong types, a member too many or missing, another version) is ignored
// as a whole and reported as a warning: every file is then read and sent,
// and the next update writes a sound record in its place.
//
// Updates are safe against other pushes at the same time, in this process
// or another: each write takes an exclusive flock(2) on "<fingerprint>.lock"
// beside the record, reads the record afresh, applies this push's changes
// to it and replaces the file atomically (a temporary file in the same
// folder, fsync, rename, fsync of the folder). So two pushes of different
// files both end up recorded, and a crash leaves the old record or the new
// one. Changes made while a write is under way are written together by the
// next one, so that parallel requests neither wait for the disk nor write
// the whole record once each.
//
// The record is a cache, never a reason to fail: every problem with it is
// handed back as a warning text for the caller to show, and the push goes
// on. What it cannot notice: a file changed or deleted on the site by
// anything other than this tool, as long as the listing still holds it;
// and a local file changed without moving its identity, which takes a
// wall clock set back past its recorded times (or a file system that keeps
// no such times): push --full reads every file whatever the record says.
#pragma once

#include "content_hash.hpp"
#include "file_identity.hpp"
#include "file_reading.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

struct recorded_file {
    content_digest content;
    std::optional<file_identity> local;
    bool operator==(const recorded_file &) const = default;
};

// A leading '/' on a site path is ignored, as the listing may give one.
// Every member may be called from several threads at once.
class push_record {
  public:
    // Reads the record of `api_key` in `folder`. A missing record (or
    // folder) is an empty one; a damaged one is empty and leaves a warning.
    push_record(std::filesystem::path folder, std::string_view api_key);
    push_record(const push_record &) = delete;
    push_record &operator=(const push_record &) = delete;

    const std::filesystem::path &file() const { return file_; }
    const std::vector<std::string> &load_warnings() const { return load_warnings_; }

    // Whether the site already holds this content at `site_path`: the
    // listing holds the path, and the record holds the same size and
    // SHA-256 for it. Anything else is to be sent.
    bool unchanged(std::string_view site_path, const content_digest &local, bool listed) const;
    std::optional<content_digest> recorded(std::string_view site_path) const;
    std::optional<recorded_file> entry(std::string_view site_path) const;
    // The recorded digest of `site_path` when the local file's identity is
    // `current` exactly (size included), so that it need not be read.
    std::optional<content_digest> digest_for(std::string_view site_path,
                                             const file_identity &current) const;

    // After a request that uploaded these files successfully. The change
    // is made in memory at once and written to the file before this
    // returns, unless another thread is writing the record just then: that
    // thread writes it too before it returns. Returns the warnings of the
    // writes made by this call (a damaged record replaced, a record that
    // could not be written).
    std::vector<std::string> record_uploads(const std::vector<recorded_upload> &uploads);
    // After a push read these files and found each with the content
    // recorded for its path: records their identities, so that the next
    // push need not read them again. An entry that now holds other content
    // (another push at the same time) or none is left as it is. Written as
    // record_uploads() writes.
    std::vector<std::string> record_identities(const std::vector<recorded_upload> &files);
    // After deletions: each path is forgotten with everything recorded
    // below it, since deleting a folder deletes its contents. Written as
    // record_uploads() writes.
    std::vector<std::string> forget(const std::vector<std::string> &deleted_paths);

  private:
    using entries = std::map<std::string, recorded_file, std::less<>>;
    using change = std::function<void(entries &)>;
    std::vector<std::string> update(change made);
    std::vector<std::string> write_waiting_changes();
    void write(const std::vector<change> &changes, std::vector<std::string> &warnings);
    entries current_file_entries(std::vector<std::string> &warnings);
    void remember_written(entries written);

    std::filesystem::path folder_;
    std::filesystem::path file_;
    std::filesystem::path lock_file_;
    std::vector<std::string> load_warnings_;
    std::mutex writer_; // held by the one thread writing the file; taken before mutex_
    // Guarded by writer_: the file as this object last wrote it, held open
    // so that its inode cannot be taken by another file. While the path
    // still names it, unchanged, it holds `on_disk_`, and the next write
    // need not read and parse it again.
    unique_fd written_;
    file_identity written_identity_;
    entries on_disk_;
    mutable std::mutex mutex_; // guards what follows
    entries entries_;
    std::vector<change> unwritten_; // made in memory, not yet in the file, in order
};

} // namespace ferncove_cli
