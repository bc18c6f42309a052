// The emulated sites, kept in the state folder so they survive a restart:
//
//   STATE/sites.json               the sites: name, API key (or key file),
//                                  tags and domain; the operator may edit it
//   STATE/keys/NAME.key            keys made by --add-site, mode 0600
//   STATE/sites/NAME/site.json     hits, created_at, last_updated
//   STATE/sites/NAME/files.json    size and SHA-1 of every stored file
//   STATE/sites/NAME/files.journal the changes made to that record since
//                                  files.json was last written whole
//   STATE/sites/NAME/files/...     the site's files, as real files
//   STATE/sites/NAME/incoming/     uploads being received, files being
//                                  deleted; emptied at every start
//
// Every public function may be called from any thread. The settings are
// fixed once serving starts; each site has a lock of its own, held while its
// files are renamed or listed and its records change, never while file
// contents are read or written. Each change to the site's files is appended
// to files.journal under that lock, so a request costs what it changes, not
// what the site holds; files.json is written whole again (and the journal
// emptied) at start, on a clean exit and once the journal has grown as
// large as it.
#pragma once

#include "keys.hpp"
#include "no_follow.hpp"
#include "staging.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferncove_emulator {

// A refusal the service reports to the client as an error answer.
class service_error : public std::runtime_error {
  public:
    service_error(int status, std::string type, const std::string &message)
        : std::runtime_error(message), status_(status), type_(std::move(type)), message_(message) {}
    int status() const { return status_; }
    const std::string &type() const { return type_; }
    // The whole message; what() would end at a NUL byte of a name in it.
    const std::string &message() const { return message_; }

  private:
    int status_;
    std::string type_;
    std::string message_;
};

// A name from a request for a message: in quotes, written as printable()
// does.
std::string quoted_name(std::string_view name);

// Refuses (service_error 400, "invalid_path") a path that is no safe site
// path (checks.hpp).
void require_safe_path(const std::string &path);

struct site_info {
    std::string sitename;
    int64_t hits = 0;
    std::string created_at;
    std::optional<std::string> last_updated;
    std::optional<std::string> domain;
    std::vector<std::string> tags;
};

struct file_entry {
    std::string path;
    bool is_directory = false;
    uint64_t size = 0;
    std::string updated_at;
    std::string sha1_hash;
};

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
using file_record = std::map<std::string, stored_file>;

class site_store {
  public:
    // Loads STATE/sites.json if it exists and makes ready every site in it:
    // its folders checked or made, incoming/ emptied, its state files read
    // (a damaged one stops it, with an exception naming the file) and the
    // record brought up to date with the files.
    explicit site_store(std::filesystem::path state);

    // Adds the site, or gives it a new key, with the key read from a file
    // that stays where it is; recorded in sites.json.
    void register_site(const std::string &name, const std::filesystem::path &key_file);
    // Adds a new site with a new random key, written to STATE/keys/NAME.key;
    // returns that file's path.
    std::filesystem::path add_site(const std::string &name);
    // Each site whose key is held in a file, with that file's full path, in
    // the order of sites.json; a site whose key is written in sites.json
    // itself is left out.
    std::vector<std::pair<std::string, std::filesystem::path>> key_files() const;

    // The name of the site whose key this is, if any.
    std::optional<std::string> site_for_key(std::string_view key) const;

    // Counts one hit and answers the site's information.
    site_info visit(const std::string &name);
    // Entries below `directory` ("" for the whole site), ordered by path.
    std::vector<file_entry> list(const std::string &name, const std::string &directory) const;
    // Staging for an upload to the site; its files are written without a lock.
    upload_staging begin_upload(const std::string &name) const;
    // Puts every staged file in place, or none when any destination is
    // refused or a step fails (the steps done are undone). Once the files
    // are in place, the call succeeds: a record that cannot be saved is
    // logged and saved again with the next change or at the next start.
    void commit(const std::string &name, upload_staging &staging);
    // Deletes every path (a folder with its contents), or none when any is
    // refused or missing.
    void remove(const std::string &name, const std::vector<std::string> &paths);

    // Waits for any change in progress and lets no other start, for good:
    // for a process about to end while requests are still running. Each
    // site's record is written whole on the way.
    void hold_still();
    // Writes every site's record whole, for a clean exit.
    ~site_store();

  private:
    struct site_content {
        std::mutex mutex;
        unique_fd folder; // STATE/sites/NAME
        int64_t hits = 0;
        std::string created_at;
        std::optional<std::string> last_updated;
        file_record files;
        unique_fd journal;         // files.journal, appended to
        uint64_t journal_size = 0; // bytes appended since files.json was written
        uint64_t record_size = 0;  // of files.json when it was written
        bool journal_lost = false; // an append failed: files.json is written next
    };
    struct site {
        std::string name;
        std::string key_file; // as written in sites.json; empty for an inline key
        std::string inline_key;
        std::vector<std::string> tags;
        std::optional<std::string> domain;
        key_digest digest{};
        std::shared_ptr<site_content> content;
    };

    void load_settings();
    void save_settings() const;
    void refuse_shared_key(const std::string &name, const key_digest &digest) const;
    void prepare(site &entry) const;
    site &upsert(const std::string &name);
    const site &find(const std::string &name) const;
    std::shared_ptr<site_content> content_of(const std::string &name) const;
    unique_fd open_part(const std::string &name, const site_content &content,
                        const char *entry) const;
    std::string label(const std::string &name, const char *entry) const;
    void open_content(site &entry) const;
    void save_meta(const std::string &name, const site_content &content) const;
    void save_files_record(const std::string &name, const site_content &content,
                           std::string_view text) const;
    void note_change(const std::string &name, site_content &content,
                     std::string_view journal_lines) const;
    void compact(const std::string &name, site_content &content) const;
    void write_whole(const std::string &name, site_content &content) const;
    static bool has_unwritten(const site_content &content);

    std::filesystem::path state_;
    unique_fd state_folder_;
    std::vector<site> sites_;
    mutable std::mutex mutex_; // guards sites_
};

} // namespace ferncove_emulator
