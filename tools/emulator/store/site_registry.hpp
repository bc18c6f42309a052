// The sites the emulator serves and their keys, as STATE/sites.json lists
// them (the operator may edit it), with each site's stored files opened:
//
//   STATE/sites.json     the sites: name, API key (or key file), tags and
//                        domain
//   STATE/keys/NAME.key  keys made by --add-site, mode 0600
//
// Every public function may be called from any thread; the list is fixed
// once serving starts.
#pragma once

#include "files/files_below.hpp"
#include "store/keys.hpp"
#include "store/stored_files.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferncove_emulator {

// What the service tells of a site besides its counts, and the site's files.
struct site_facts {
    std::string name;
    std::optional<std::string> domain;
    std::vector<std::string> tags;
    std::shared_ptr<site_files> files;
};

class site_registry {
  public:
    // Loads STATE/sites.json if it exists and opens every site in it
    // (site_files).
    explicit site_registry(std::filesystem::path state);
    // Writes every site's record whole, for a clean exit.
    ~site_registry();
    site_registry(const site_registry &) = delete;
    site_registry &operator=(const site_registry &) = delete;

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

    // The site `name`; refused (service_error 404) when there is none.
    site_facts facts_of(const std::string &name) const;
    std::shared_ptr<site_files> files_of(const std::string &name) const;

    // Waits for any change in progress and lets no other start, for good:
    // for a process about to end while requests are still running. Each
    // site's record is written whole on the way.
    void hold_still();

  private:
    struct site {
        std::string name;
        std::string key_file; // as written in sites.json; empty for an inline key
        std::string inline_key;
        std::vector<std::string> tags;
        std::optional<std::string> domain;
        key_digest digest{};
        std::shared_ptr<site_files> files;
    };

    void load_settings();
    void save_settings() const;
    void refuse_shared_key(const std::string &name, const key_digest &digest) const;
    void prepare(site &entry) const;
    site &upsert(const std::string &name);
    const site &find(const std::string &name) const;

    std::filesystem::path state_;
    unique_fd state_folder_;
    std::vector<site> sites_;
    mutable std::mutex mutex_; // guards sites_
};

} // namespace ferncove_emulator
