// The emulated sites, kept in the state folder so they survive a restart:
//
//   STATE/sites.json               the sites: name, API key (or key file),
//                                  tags and domain; the operator may edit it
//   STATE/keys/NAME.key            keys made by --add-site, mode 0600
//   STATE/sites/NAME/site.json     hits, created_at, last_updated
//   STATE/sites/NAME/files/...     the site's files, as real files
//   STATE/sites/NAME/incoming/     uploads being written, renamed into files/
//
// Every public function may be called from any thread; one lock serialises
// them, which is plenty for a development server.
#pragma once

#include "keys.hpp"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ferncove_emulator {

// A refusal the service reports to the client as an error answer.
class service_error : public std::runtime_error {
  public:
    service_error(int status, std::string type, const std::string &message)
        : std::runtime_error(message), status_(status), type_(std::move(type)) {}
    int status() const { return status_; }
    const std::string &type() const { return type_; }

  private:
    int status_;
    std::string type_;
};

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

struct upload_item {
    std::string path;
    std::string content;
};

class site_store {
  public:
    // Loads STATE/sites.json if it exists; creates the folders it needs.
    explicit site_store(std::filesystem::path state);

    // Adds the site, or gives it a new key, with the key read from a file
    // that stays where it is; recorded in sites.json.
    void register_site(const std::string &name, const std::filesystem::path &key_file);
    // Adds a new site with a new random key, written to STATE/keys/NAME.key;
    // returns that file's path.
    std::filesystem::path add_site(const std::string &name);

    // The name of the site whose key this is, if any.
    std::optional<std::string> site_for_key(std::string_view key) const;

    // Counts one hit and answers the site's information.
    site_info visit(const std::string &name);
    // Entries below `directory` ("" for the whole site), ordered by path.
    std::vector<file_entry> list(const std::string &name, const std::string &directory) const;
    // Stores every file, or none when any destination is refused.
    void upload(const std::string &name, const std::vector<upload_item> &items);
    // Deletes every path (a folder with its contents), or none when any is
    // refused or missing.
    void remove(const std::string &name, const std::vector<std::string> &paths);

  private:
    struct site {
        std::string name;
        std::string key_file; // as written in sites.json; empty for an inline key
        std::string inline_key;
        std::vector<std::string> tags;
        std::optional<std::string> domain;
        key_digest digest{};
    };

    void load_settings();
    void save_settings() const;
    void prepare(site &entry) const;
    site &upsert(const std::string &name);
    const site &find(const std::string &name) const;
    std::filesystem::path site_folder(const std::string &name) const;
    std::filesystem::path files_folder(const std::string &name) const;
    void touch(const std::string &name) const;

    std::filesystem::path state_;
    std::vector<site> sites_;
    mutable std::mutex mutex_;
};

} // namespace ferncove_emulator
