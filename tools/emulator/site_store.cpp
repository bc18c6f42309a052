#include "site_store.hpp"

#include "checks.hpp"
#include "files.hpp"
#include "json.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <set>

namespace ferncove_emulator {
namespace fs = std::filesystem;
namespace {

constexpr fs::perms private_file = fs::perms::owner_read | fs::perms::owner_write;
constexpr fs::perms public_file = private_file | fs::perms::group_read | fs::perms::others_read;

// The service's time format, e.g. "Tue, 04 Jun 2024 10:20:30 -0000".
std::string service_time(std::time_t when) {
    std::tm parts{};
    gmtime_r(&when, &parts);
    char text[64];
    const size_t length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S -0000", &parts);
    return std::string(text, length);
}

std::string now_text() {
    return service_time(std::time(nullptr));
}

std::string sha1_hex(std::string_view content) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha1(), nullptr) != 1)
        throw std::runtime_error("SHA-1 failed");
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0x0F];
    }
    return text;
}

service_error invalid_path(const std::string &path) {
    return service_error(400, "invalid_path", "\"" + path + "\" is not a valid file path");
}

// The file system location of a checked site path. Every existing step on
// the way must be a real folder or file, never a link, so that nothing
// placed in the state folder can lead a request outside the site.
fs::path resolve(const fs::path &root, const std::string &path) {
    if (!is_safe_site_path(path))
        throw invalid_path(path);
    fs::path location = root;
    for (const auto &segment : fs::path(path)) {
        location /= segment;
        if (fs::is_symlink(fs::symlink_status(location)))
            throw invalid_path(path);
    }
    return location;
}

std::optional<std::string> optional_text(const json_t *object, const char *name) {
    const json_t *member = json_object_get(object, name);
    if (!json_is_string(member))
        return std::nullopt;
    return std::string(json_string_value(member), json_string_length(member));
}

json_ptr optional_json(const std::optional<std::string> &text) {
    return text ? json_text(*text) : owned(json_null());
}

json_ptr load_meta(const fs::path &folder) {
    return load_json_file(folder / "site.json");
}

void save_meta(const fs::path &folder, const json_t *meta) {
    save_json_file(folder / "site.json", meta, public_file);
}

std::string mtime_text(const fs::path &location) {
    struct stat st {};
    if (::stat(location.c_str(), &st) != 0)
        return now_text();
    return service_time(st.st_mtim.tv_sec);
}

file_entry entry_for(const fs::path &root, const fs::directory_entry &item) {
    file_entry entry;
    entry.path = item.path().lexically_relative(root).generic_string();
    entry.is_directory = item.is_directory();
    entry.updated_at = mtime_text(item.path());
    if (!entry.is_directory) {
        const std::string content = read_file(item.path());
        entry.size = content.size();
        entry.sha1_hash = sha1_hex(content);
    }
    return entry;
}

// A directory argument of a listing: "" for the whole site, else a checked
// path, one trailing slash allowed.
std::string listed_directory(std::string directory) {
    if (!directory.empty() && directory.back() == '/')
        directory.pop_back();
    if (!directory.empty() && !is_safe_site_path(directory))
        throw invalid_path(directory);
    return directory;
}

bool is_below(const std::string &path, const std::string &directory) {
    return directory.empty() ||
           (path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
            path[directory.size()] == '/');
}

// Every proper prefix of a checked path: "a", "a/b" for "a/b/c".
std::vector<std::string> parents_of(const std::string &path) {
    std::vector<std::string> parents;
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        parents.push_back(path.substr(0, slash));
    return parents;
}

// Refuses an upload that could not be stored whole: a destination that is a
// folder, or that needs a folder where a file is (on the site or in the
// same upload).
void check_destinations(const fs::path &root, const std::vector<upload_item> &items) {
    std::set<std::string> destinations;
    for (const auto &item : items)
        destinations.insert(item.path);
    for (const auto &item : items) {
        if (fs::is_directory(fs::symlink_status(resolve(root, item.path))))
            throw service_error(400, "invalid_path", "\"" + item.path + "\" is a folder");
        for (const auto &parent : parents_of(item.path)) {
            const auto status = fs::symlink_status(resolve(root, parent));
            if (destinations.count(parent) != 0 ||
                (fs::exists(status) && !fs::is_directory(status)))
                throw service_error(400, "invalid_path",
                                    "\"" + item.path + "\" needs a folder where a file is");
        }
    }
}

std::string unique_incoming_name() {
    static std::atomic<unsigned long> counter{0};
    return std::to_string(counter++);
}

} // namespace

site_store::site_store(fs::path state) : state_(std::move(state)) {
    fs::create_directories(state_ / "sites");
    load_settings();
}

void site_store::load_settings() {
    const fs::path file = state_ / "sites.json";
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
        for (size_t t = 0; t < json_array_size(tags); ++t) {
            if (const char *tag = json_string_value(json_array_get(tags, t)))
                entry.tags.emplace_back(tag);
        }
        if (!is_valid_site_name(entry.name))
            throw std::runtime_error(file.string() + ": invalid site name \"" + entry.name + "\"");
        if (entry.key_file.empty() == entry.inline_key.empty())
            throw std::runtime_error(file.string() + ": site " + entry.name +
                                     " needs exactly one of api_key and api_key_file");
        prepare(entry);
        sites_.push_back(std::move(entry));
    }
}

void site_store::save_settings() const {
    json_ptr list = owned(json_array());
    for (const auto &entry : sites_) {
        json_ptr item = owned(json_object());
        set_member(item.get(), "name", json_text(entry.name));
        if (entry.key_file.empty())
            set_member(item.get(), "api_key", json_text(entry.inline_key));
        else
            set_member(item.get(), "api_key_file", json_text(entry.key_file));
        json_ptr tags = owned(json_array());
        for (const auto &tag : entry.tags)
            json_array_append_new(tags.get(), json_text(tag).release());
        set_member(item.get(), "tags", std::move(tags));
        set_member(item.get(), "domain", optional_json(entry.domain));
        json_array_append_new(list.get(), item.release());
    }
    json_ptr root = owned(json_object());
    set_member(root.get(), "sites", std::move(list));
    // It may hold keys itself.
    save_json_file(state_ / "sites.json", root.get(), private_file);
}

// Reads the site's key and makes its folders and information file.
void site_store::prepare(site &entry) const {
    const std::string key =
        entry.key_file.empty() ? entry.inline_key : read_key_file(state_ / entry.key_file);
    entry.digest = digest_of(key);
    const fs::path folder = site_folder(entry.name);
    fs::create_directories(folder / "files");
    fs::create_directories(folder / "incoming");
    if (!fs::exists(folder / "site.json")) {
        json_ptr meta = owned(json_object());
        set_member(meta.get(), "hits", owned(json_integer(0)));
        set_member(meta.get(), "created_at", json_text(now_text()));
        set_member(meta.get(), "last_updated", owned(json_null()));
        save_meta(folder, meta.get());
    }
}

site_store::site &site_store::upsert(const std::string &name) {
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

void site_store::register_site(const std::string &name, const fs::path &key_file) {
    std::lock_guard lock(mutex_);
    site &entry = upsert(name);
    entry.key_file = fs::absolute(key_file).string();
    entry.inline_key.clear();
    prepare(entry);
    save_settings();
}

fs::path site_store::add_site(const std::string &name) {
    std::lock_guard lock(mutex_);
    if (std::any_of(sites_.begin(), sites_.end(), [&](const site &s) { return s.name == name; }))
        throw std::runtime_error("site " + name + " exists already");
    const fs::path relative = fs::path("keys") / (name + ".key");
    fs::create_directories(state_ / "keys");
    fs::permissions(state_ / "keys", fs::perms::owner_all);
    write_key_file(state_ / relative, generate_api_key());
    site &entry = upsert(name);
    entry.key_file = relative.string();
    prepare(entry);
    save_settings();
    return state_ / relative;
}

std::optional<std::string> site_store::site_for_key(std::string_view key) const {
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

const site_store::site &site_store::find(const std::string &name) const {
    for (const auto &entry : sites_) {
        if (entry.name == name)
            return entry;
    }
    throw service_error(404, "site_not_found", "could not find site " + name);
}

fs::path site_store::site_folder(const std::string &name) const {
    return state_ / "sites" / name;
}

fs::path site_store::files_folder(const std::string &name) const {
    return site_folder(name) / "files";
}

void site_store::touch(const std::string &name) const {
    const fs::path folder = site_folder(name);
    json_ptr meta = load_meta(folder);
    set_member(meta.get(), "last_updated", json_text(now_text()));
    save_meta(folder, meta.get());
}

site_info site_store::visit(const std::string &name) {
    std::lock_guard lock(mutex_);
    const site &entry = find(name);
    const fs::path folder = site_folder(name);
    json_ptr meta = load_meta(folder);
    const json_int_t hits = json_integer_value(json_object_get(meta.get(), "hits")) + 1;
    set_member(meta.get(), "hits", owned(json_integer(hits)));
    save_meta(folder, meta.get());

    site_info info;
    info.sitename = entry.name;
    info.hits = hits;
    info.created_at = text_member(meta.get(), "created_at");
    info.last_updated = optional_text(meta.get(), "last_updated");
    info.domain = entry.domain;
    info.tags = entry.tags;
    return info;
}

std::vector<file_entry> site_store::list(const std::string &name,
                                         const std::string &directory) const {
    std::lock_guard lock(mutex_);
    find(name);
    const std::string below = listed_directory(directory);
    const fs::path root = files_folder(name);
    std::vector<file_entry> entries;
    for (const auto &item : fs::recursive_directory_iterator(root)) {
        const std::string path = item.path().lexically_relative(root).generic_string();
        if (!item.is_symlink() && is_below(path, below))
            entries.push_back(entry_for(root, item));
    }
    std::sort(entries.begin(), entries.end(),
              [](const file_entry &a, const file_entry &b) { return a.path < b.path; });
    return entries;
}

void site_store::upload(const std::string &name, const std::vector<upload_item> &items) {
    std::lock_guard lock(mutex_);
    find(name);
    if (items.empty())
        throw service_error(400, "missing_files", "no files were given");
    const fs::path root = files_folder(name);
    check_destinations(root, items);
    const fs::path incoming = site_folder(name) / "incoming";
    for (const auto &item : items) {
        const fs::path target = resolve(root, item.path);
        const fs::path staged = incoming / unique_incoming_name();
        replace_file(staged, item.content, public_file);
        fs::create_directories(target.parent_path());
        fs::rename(staged, target);
    }
    touch(name);
}

void site_store::remove(const std::string &name, const std::vector<std::string> &paths) {
    std::lock_guard lock(mutex_);
    find(name);
    if (paths.empty())
        throw service_error(400, "missing_filenames", "no filenames given to delete");
    const fs::path root = files_folder(name);
    std::vector<fs::path> targets;
    for (const auto &path : paths) {
        fs::path target = resolve(root, path);
        if (!fs::exists(fs::symlink_status(target)))
            throw service_error(400, "missing_files",
                                "\"" + path + "\" was not found on your site, deleted nothing");
        targets.push_back(std::move(target));
    }
    for (const auto &target : targets)
        fs::remove_all(target);
    touch(name);
}

} // namespace ferncove_emulator
