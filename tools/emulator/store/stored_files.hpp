// What the emulator keeps of one site in STATE/sites/NAME: site.json (hits,
// created_at, last_updated), files.json (size and SHA-1 of every stored
// file), files.journal (the changes made to files.json since it was last
// written whole, common/journal) and the folders files/ and incoming/.
#pragma once

#include "files/files_below.hpp"
#include "journal.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferncove_emulator {

constexpr mode_t folder_mode = 0755;

int64_t nanoseconds_of(const struct timespec &when);

// What is known of a stored file, recorded when it was stored. The inode,
// modification and change times tell whether the file is still the one
// recorded.
struct stored_file {
    uint64_t size = 0;
    std::string sha1_hash;
    uint64_t inode = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    // The entry as files.json holds it, "PATH":{...}: encoded once, when
    // the file is recorded, so that writing the whole record is a join.
    std::string entry_json;
};
// Every stored file of a site by its path, as files.json holds them.
using stored_files = std::map<std::string, stored_file>;

// The entry `path` of files.json.
std::string entry_json(const std::string &path, const stored_file &file);

// A stored_file with these facts and its files.json entry encoded.
stored_file encode_stored_file(const std::string &path, uint64_t size, std::string sha1_hash,
                               uint64_t inode, int64_t mtime_ns, int64_t ctime_ns);

// Whether the file is still the one recorded and hashed: the same inode,
// size, modification time and change time. The change time catches an edit
// whose modification time was set back afterwards, as no one can set it.
bool still_recorded(const stored_file &file, const struct stat &info);

// After the emulator itself moved the file `name` of `folder`, recorded as
// `path`, away and back (a step undone), which changed its change time and
// nothing else: the record takes the new change time when the file was as
// recorded before the first move (`before`) and is the same file now, so
// that it keeps its hash while an edit made behind the emulator's back
// still tells. Nothing is thrown; a file that cannot be looked at keeps the
// old change time, and is listed without its hash until the next start.
void keep_hash_across_own_moves(stored_files &files, const std::string &path,
                                const struct stat &before, int folder,
                                const std::string &name) noexcept;

// Drops the entry of `path` and those of everything below it.
void forget(stored_files &files, const std::string &path);

// A change of the record: a file stored at `path`, or (without `stored`)
// the path deleted with everything below it.
struct file_change {
    std::string path;
    std::optional<stored_file> stored;
    // Its text in files.journal: +"PATH":{...} (the entry as files.json
    // holds it) or -"PATH".
    std::string text() const;
};
void apply_change(stored_files &files, const file_change &change);
// The change a journal line's text tells, or nothing when it tells none.
std::optional<file_change> file_change_from(std::string_view text);

// A listed name that is no UTF-8, left out with a line in the log.
void not_listed(const std::string &folder_label, const std::string &path);

// One site's state. Its lock is held while its files are renamed or
// listed and its records change, never while file contents are read or
// written; the members but the folder are read and changed under it.
class site_files {
  public:
    // Opens STATE/sites/NAME, made when missing: incoming/ emptied, the
    // state files read (a damaged one stops it, with an exception naming
    // the file) and the record brought up to date with the files.
    site_files(int state_folder, const std::filesystem::path &state, std::string name);
    site_files(const site_files &) = delete;
    site_files &operator=(const site_files &) = delete;

    std::mutex mutex;
    int64_t hits = 0;
    std::string created_at;
    std::optional<std::string> last_updated;
    stored_files files;

    const std::string &name() const { return name_; }
    // The full path of an entry of the site's folder, for messages.
    std::string label(const char *entry) const;
    // The folder `entry` ("files", "incoming") of the site's folder, opened.
    unique_fd open_part(const char *entry) const;

    // Writes site.json.
    void save_meta() const;
    // After a change to the site's files, under the site's lock: the
    // record takes the changes, in memory and in the journal.
    void note_change(const std::vector<file_change> &changes);
    // Writes files.json whole if the journal holds changes, or lost some.
    void write_unwritten();

  private:
    void compact();
    void write_whole();

    bool replay_journal();

    std::string name_;
    std::filesystem::path where_; // STATE/sites/NAME
    unique_fd folder_;
    std::optional<ferncove_support::journal> journal_; // files.journal beside files.json
    bool journal_lost_ = false; // an append failed: files.json is written next
};

} // namespace ferncove_emulator
