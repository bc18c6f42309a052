/*
 * Holds the list of sites in memory and writes it back to sites.json when a site is added or given
 * a new key. Loading and adding both pass a site through prepare, which turns its key into a
 * digest and opens its files; requests then find the site by key or by name. The private helpers
 * take no lock: after construction, their callers hold mutex_. Where a site's lock is needed
 * together with mutex_, mutex_ is taken first.
 */
#include "store/site_registry.hpp"

#include "base/failures.hpp"
#include "base/name_checks.hpp"
#include "base/printable.hpp"
#include "files/json.hpp"

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace ferncove_emulator {
namespace fs = std::filesystem;
namespace {

constexpr fs::perms private_file = fs::perms::owner_read | fs::perms::owner_write;

} // namespace

site_registry::site_registry(fs::path state) : state_(std::move(state)) {
    // This makes the state folder itself too when it is missing, so that it can be opened below.
    fs::create_directories(state_ / "sites");
    std::error_code error;
    state_folder_ = open_trusted_folder(state_, error);
    if (!state_folder_)
        throw std::system_error(error, "cannot open " + state_.string());
    // Loading comes last because prepare passes the opened state folder to each site's files.
    load_settings();
}

void site_registry::load_settings() {
    const fs::path file = state_ / "sites.json";
    // With no file yet, the registry starts empty.
    if (!fs::exists(file))
        return;
    const json_ptr root = load_json_file(file);
    const json_t *list = json_object_get(root.get(), "sites");
    if (!json_is_array(list))
        throw std::runtime_error(file.string() + ": \"sites\" must be an array");
    for (size_t i = 0; i < json_array_size(list); ++i) {
        const json_t *item = json_array_get(list, i);
        site entry;
        entry.name = text_member(item, "name");
        entry.key_file = text_member(item, "api_key_file");
        entry.inline_key = text_member(item, "api_key");
        entry.domain = optional_text(item, "domain");
        const json_t *tags = json_object_get(item, "tags");
        // Jansson gives size 0 for a missing or non-array value, so such a site has no tags; an
        // element that is not a string yields null and is passed over.
        for (size_t t = 0; t < json_array_size(tags); ++t) {
            if (const char *tag = json_string_value(json_array_get(tags, t)))
                entry.tags.emplace_back(tag);
        }
        if (!is_valid_site_name(entry.name))
            throw std::runtime_error(file.string() + ": invalid site name \"" + entry.name + "\"");
        // The two are equal when both are empty or both are set, and either case is refused;
        // save_settings relies on exactly one being there.
        if (entry.key_file.empty() == entry.inline_key.empty())
            throw std::runtime_error(file.string() + ": site " + entry.name +
                                     " needs exactly one of api_key and api_key_file");
        // prepare fills in the digest that the next check compares. The entry joins the list only
        // after that check, so it is compared with the sites before it.
        prepare(entry);
        refuse_shared_key(entry.name, entry.digest);
        sites_.push_back(std::move(entry));
    }
}

// A key names one site: one that another site holds already would let its
// holder into both, so it is refused before it is recorded.
void site_registry::refuse_shared_key(const std::string &name, const key_digest &digest) const {
    // The site's own entry is passed over, so registering a site again with the key it already has
    // is accepted.
    for (const auto &other : sites_) {
        if (other.name != name && digests_equal(other.digest, digest))
            throw std::runtime_error("the key of site " + name + " is the key of site " +
                                     other.name + " already: each site needs a key of its own");
    }
}

// Builds the whole file anew from sites_, so a member that load_settings does not read is not
// carried over.
void site_registry::save_settings() const {
    json_ptr list = new_array();
    for (const auto &entry : sites_) {
        json_ptr item = new_object();
        set(*item, "name", json_text(entry.name));
        if (entry.key_file.empty())
            set(*item, "api_key", json_text(entry.inline_key));
        else
            set(*item, "api_key_file", json_text(entry.key_file));
        json_ptr tags = new_array();
        for (const auto &tag : entry.tags)
            append(*tags, json_text(tag));
        set(*item, "tags", std::move(tags));
        set(*item, "domain", optional_json(entry.domain));
        append(*list, std::move(item));
    }
    json_ptr root = new_object();
    set(*root, "sites", std::move(list));
    // It may hold keys itself.
    save_json_file(state_ / "sites.json", root.get(), private_file);
}

// Reads the site's key and makes ready its folders and state.
void site_registry::prepare(site &entry) const {
    // Joining keeps an absolute key_file as it is and puts a relative one below the state folder:
    // keys/blog.key becomes STATE/keys/blog.key.
    const std::string key =
        entry.key_file.empty() ? entry.inline_key : read_key_file(state_ / entry.key_file);
    entry.digest = digest_of(key);
    entry.files = std::make_shared<site_files>(state_folder_.get(), state_, entry.name);
}

// The reference points into sites_ and holds only until the next site is added, as the vector may
// then move its elements. A new entry has just its name; the caller sets the key and calls
// prepare.
site_registry::site &site_registry::upsert(const std::string &name) {
    if (!is_valid_site_name(name))
        throw std::runtime_error("invalid site name \"" + name +
                                 "\": use 1 to 32 letters, digits, '-' or '_'");
    const auto found =
        std::find_if(sites_.begin(), sites_.end(), [&](const site &s) { return s.name == name; });
    if (found != sites_.end())
        return *found;
    site &entry = sites_.emplace_back();
    entry.name = name;
    return entry;
}

void site_registry::register_site(const std::string &name, const fs::path &key_file) {
    std::lock_guard lock(mutex_);
    // The key is read and compared before upsert, so an unreadable or shared key leaves the list
    // as it was.
    refuse_shared_key(name, digest_of(read_key_file(key_file)));
    site &entry = upsert(name);
    // A relative path here is meant from the working directory, but prepare would look for it
    // below the state folder, so it is made absolute first.
    entry.key_file = fs::absolute(key_file).string();
    // A site that had an inline key would otherwise hold both kinds.
    entry.inline_key.clear();
    prepare(entry);
    save_settings();
}

fs::path site_registry::add_site(const std::string &name) {
    std::lock_guard lock(mutex_);
    // upsert would hand back an existing site, whose key would then be replaced, so a known name
    // is refused first.
    if (std::any_of(sites_.begin(), sites_.end(), [&](const site &s) { return s.name == name; }))
        throw std::runtime_error("site " + name + " exists already");
    const fs::path relative = fs::path("keys") / (name + ".key");
    fs::create_directories(state_ / "keys");
    // Set on every call, since a folder that is already there keeps its old mode when
    // create_directories finds it.
    fs::permissions(state_ / "keys", fs::perms::owner_all);
    write_key_file(state_ / relative, generate_api_key());
    site &entry = upsert(name);
    // Recorded relative to the state folder, so the key is still found when that folder is moved
    // as a whole.
    entry.key_file = relative.string();
    prepare(entry);
    save_settings();
    return state_ / relative;
}

std::vector<std::pair<std::string, fs::path>> site_registry::key_files() const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, fs::path>> files;
    for (const site &entry : sites_) {
        // A file given with --site is recorded with its full path, which
        // the state's folder does not change.
        if (!entry.key_file.empty())
            files.emplace_back(entry.name, state_ / entry.key_file);
    }
    return files;
}

std::optional<std::string> site_registry::site_for_key(std::string_view key) const {
    // Hashing touches nothing shared, so it is done before the lock is taken.
    const key_digest offered = digest_of(key);
    std::lock_guard lock(mutex_);
    // Every site is compared, so the time taken does not tell which matched.
    std::optional<std::string> match;
    for (const auto &entry : sites_) {
        if (digests_equal(entry.digest, offered))
            match = entry.name;
    }
    return match;
}

// The caller must hold mutex_ and copy what it needs before letting go, as the reference points
// into sites_.
const site_registry::site &site_registry::find(const std::string &name) const {
    for (const auto &entry : sites_) {
        if (entry.name == name)
            return entry;
    }
    throw service_error(404, "site_not_found", "could not find site " + printable(name));
}

site_facts site_registry::facts_of(const std::string &name) const {
    std::lock_guard lock(mutex_);
    const site &entry = find(name);
    // All of this is copied while the lock is held. The files are shared, so the caller can take
    // the site's own lock after mutex_ is released.
    return {entry.name, entry.domain, entry.tags, entry.files};
}

std::shared_ptr<site_files> site_registry::files_of(const std::string &name) const {
    std::lock_guard lock(mutex_);
    return find(name).files;
}

// None of the locks taken here is released, so a later call that needs one of them never gets
// through. The process must end without destroying the registry, as the destructor takes the same
// site locks.
void site_registry::hold_still() {
    mutex_.lock();
    for (const auto &entry : sites_) {
        if (!entry.files)
            continue;
        // Getting this lock means that a change holding it has finished, so the record is written
        // in a settled state.
        entry.files->mutex.lock();
        entry.files->write_unwritten();
    }
}

site_registry::~site_registry() {
    for (const auto &entry : sites_) {
        // An entry that upsert added has no files if prepare threw before opening them.
        if (!entry.files)
            continue;
        std::lock_guard lock(entry.files->mutex);
        entry.files->write_unwritten();
    }
}

} // namespace ferncove_emulator
