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
// The sites and their keys are the registry's (site_registry.hpp), each
// site's records its stored files' (stored_files.hpp); an upload and a
// deletion are each a transaction of their own (upload_transaction.hpp,
// delete_transaction.hpp).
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

#include "base/failures.hpp"
#include "store/site_registry.hpp"
#include "store/staging.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferncove_emulator {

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

class site_store {
  public:
    // Loads STATE/sites.json if it exists and makes ready every site in it:
    // its folders checked or made, incoming/ emptied, its state files read
    // (a damaged one stops it, with an exception naming the file) and the
    // record brought up to date with the files.
    explicit site_store(std::filesystem::path state) : sites_(std::move(state)) {}

    // Adds the site, or gives it a new key, with the key read from a file
    // that stays where it is; recorded in sites.json.
    void register_site(const std::string &name, const std::filesystem::path &key_file) {
        sites_.register_site(name, key_file);
    }
    // Adds a new site with a new random key, written to STATE/keys/NAME.key;
    // returns that file's path.
    std::filesystem::path add_site(const std::string &name) { return sites_.add_site(name); }
    // Each site whose key is held in a file, with that file's full path, in
    // the order of sites.json; a site whose key is written in sites.json
    // itself is left out.
    std::vector<std::pair<std::string, std::filesystem::path>> key_files() const {
        return sites_.key_files();
    }

    // The name of the site whose key this is, if any.
    std::optional<std::string> site_for_key(std::string_view key) const {
        return sites_.site_for_key(key);
    }

    // Counts one hit and answers the site's information.
    site_info count_hit_and_describe(const std::string &name);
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
    void hold_still() { sites_.hold_still(); }

  private:
    // Its end, with the store's, writes every site's record whole, for a
    // clean exit.
    site_registry sites_;
};

} // namespace ferncove_emulator
