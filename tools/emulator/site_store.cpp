#include "site_store.hpp"

#include "checks.hpp"
#include "files.hpp"
#include "json.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <set>
#include <system_error>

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

std::optional<std::string> optional_text(const json_t *object, const char *name) {
    const json_t *member = json_object_get(object, name);
    if (!json_is_string(member))
        return std::nullopt;
    return std::string(json_string_value(member), json_string_length(member));
}

constexpr mode_t folder_mode = 0755;

[[noreturn]] void fail_system(const std::string &what) {
    throw std::system_error(errno, std::generic_category(), what);
}

bool is_error(const std::error_code &error, std::errc kind) {
    return error == std::make_error_code(kind);
}

service_error invalid_path(const std::string &path) {
    return service_error(400, "invalid_path", quoted_name(path) + " is not a valid file path");
}

void log_line(const std::string &text) {
    std::fprintf(stderr, "ferncove-emulator: %s\n", printable(text).c_str());
}

void log_unrecorded(const std::exception &failure) {
    log_line(std::string("the change is made, but not yet recorded: ") + failure.what());
}

int64_t nanoseconds_of(const struct timespec &when) {
    return static_cast<int64_t>(when.tv_sec) * 1000000000 + when.tv_nsec;
}

// Whether the file is still the one recorded, as a listing tells it: the
// same inode, size and modification time.
bool still_recorded(const stored_file &file, const struct stat &info) {
    return file.inode == info.st_ino && file.size == static_cast<uint64_t>(info.st_size) &&
           file.mtime_ns == nanoseconds_of(info.st_mtim);
}

// Whether the file may keep its recorded hash at start: the change time too
// is the recorded one. It catches an edit made while the emulator was
// stopped whose modification time was set back afterwards, as no one can
// set the change time.
bool unchanged_since_recorded(const stored_file &file, const struct stat &info) {
    return still_recorded(file, info) && file.ctime_ns == nanoseconds_of(info.st_ctim);
}

// Opens the folder `name` of `parent`, made when missing, never through a link.
unique_fd ensure_folder(int parent, const std::string &name, const std::string &label) {
    if (::mkdirat(parent, name.c_str(), folder_mode) != 0 && errno != EEXIST)
        fail_system("cannot make " + label);
    std::error_code error;
    unique_fd folder = open_folder_below(parent, name, error);
    if (!folder)
        throw std::runtime_error(label + " is not a usable folder: " + error.message());
    return folder;
}

// A JSON state file of a site, or null when there is none. A file that is
// not a regular one, or not a JSON object, is damaged.
json_ptr read_state_file(int folder, const std::string &name, const std::string &label) {
    std::error_code error;
    const unique_fd file = open_regular_file_below(folder, name, error);
    if (!file && is_error(error, std::errc::no_such_file_or_directory))
        return nullptr;
    if (!file)
        throw std::runtime_error(label + ": " +
                                 (is_error(error, std::errc::invalid_argument)
                                      ? std::string("not a regular file")
                                      : error.message()));
    json_ptr root = parse_json_text(read_all(file.get(), label), label);
    if (!json_is_object(root.get()))
        throw std::runtime_error(label + ": not a JSON object");
    return root;
}

// The entry `path` of files.json.
std::string entry_json(const std::string &path, const stored_file &file) {
    json_ptr item = new_object();
    set(*item, "size", owned(json_integer(static_cast<json_int_t>(file.size))));
    set(*item, "sha1_hash", json_text(file.sha1_hash));
    set(*item, "inode", owned(json_integer(static_cast<json_int_t>(file.inode))));
    set(*item, "mtime_ns", owned(json_integer(file.mtime_ns)));
    set(*item, "ctime_ns", owned(json_integer(file.ctime_ns)));
    json_ptr holder = new_object();
    set(*holder, path.c_str(), std::move(item));
    const std::string text = to_compact_text(holder.get());
    return text.substr(1, text.size() - 2); // without the holder's braces
}

stored_file recorded_file(const std::string &path, uint64_t size, std::string sha1_hash,
                          uint64_t inode, int64_t mtime_ns, int64_t ctime_ns) {
    stored_file file{size, std::move(sha1_hash), inode, mtime_ns, ctime_ns, {}};
    file.entry_json = entry_json(path, file);
    return file;
}

// Drops the entry of `path` and those of everything below it. The record is
// ordered by path, so what is below a folder is one range: "P/" up to "P0",
// '0' being the character after '/'.
void forget(file_record &record, const std::string &path) {
    record.erase(path);
    record.erase(record.lower_bound(path + '/'), record.lower_bound(path + '0'));
}

// The entries of a JSON object of files, as files.json holds them, added to
// the record.
void add_entries(const json_t *files, file_record &record, const std::string &label) {
    const char *path = nullptr;
    const json_t *value = nullptr;
    json_object_foreach(const_cast<json_t *>(files), path, value) {
        const json_t *size = json_object_get(value, "size");
        const json_t *sha1 = json_object_get(value, "sha1_hash");
        const json_t *inode = json_object_get(value, "inode");
        const json_t *mtime = json_object_get(value, "mtime_ns");
        // Absent from records of earlier versions: such a file is hashed
        // again at start, as it cannot be told unchanged.
        const json_t *ctime = json_object_get(value, "ctime_ns");
        if (!json_is_integer(size) || json_integer_value(size) < 0 || !json_is_string(sha1) ||
            !json_is_integer(inode) || !json_is_integer(mtime) ||
            !(ctime == nullptr || json_is_integer(ctime)))
            throw std::runtime_error(label + ": the entry of " + quoted_name(path) + " is damaged");
        record[path] =
            recorded_file(path, static_cast<uint64_t>(json_integer_value(size)),
                          json_string_value(sha1), static_cast<uint64_t>(json_integer_value(inode)),
                          static_cast<int64_t>(json_integer_value(mtime)),
                          ctime ? static_cast<int64_t>(json_integer_value(ctime)) : 0);
    }
}

file_record files_record_from(const json_t *root, const std::string &label) {
    const json_t *files = json_object_get(root, "files");
    if (!json_is_object(files))
        throw std::runtime_error(label + ": \"files\" must be an object");
    file_record record;
    add_entries(files, record, label);
    return record;
}

// files.journal holds one change a line, in the order made:
//   +"PATH":{...}   the file's entry, as files.json holds it
//   -"PATH"         the path deleted, with everything below it
// Each line sets what it names to a state of its own, so the lines may be
// applied again to a record that holds them already (files.json written
// whole, the journal not yet emptied) with the same result. Lines are
// applied up to the first that is cut short or damaged, as a process killed
// while appending leaves: what they would have told is found again when the
// record is checked against the files.
std::string journal_line_of(const stored_file &file) {
    return "+" + file.entry_json + "\n";
}

std::string journal_deletion_of(const std::string &path) {
    json_ptr holder = new_array();
    append(*holder, json_text(path));
    const std::string text = to_compact_text(holder.get());
    return "-" + text.substr(1, text.size() - 2) + "\n";
}

void replay_journal(std::string_view text, file_record &record, const std::string &label) {
    while (!text.empty()) {
        const size_t end = text.find('\n');
        if (end == std::string_view::npos)
            return log_line(label + ": its last line is cut short, and left out");
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        try {
            if (line.size() > 1 && line[0] == '+') {
                const json_ptr files =
                    parse_json_text("{" + std::string(line.substr(1)) + "}", label);
                if (!json_is_object(files) || json_object_size(files.get()) != 1)
                    throw std::runtime_error("not one entry");
                add_entries(files.get(), record, label);
            } else if (line.size() > 1 && line[0] == '-') {
                const json_ptr paths =
                    parse_json_text("[" + std::string(line.substr(1)) + "]", label);
                const json_t *path = json_array_get(paths.get(), 0);
                if (json_array_size(paths.get()) != 1 || !json_is_string(path))
                    throw std::runtime_error("not one path");
                forget(record, std::string(json_string_value(path), json_string_length(path)));
            } else {
                throw std::runtime_error("not a change");
            }
        } catch (const std::exception &) {
            return log_line(label + ": a damaged line and those after it are left out");
        }
    }
}

// The text of files.json: {"files":{...}}, its entries ordered by path.
std::string files_record_text(const file_record &record) {
    static constexpr std::string_view head = "{\"files\":{", tail = "}}\n";
    size_t length = head.size() + tail.size();
    for (const auto &[path, file] : record)
        length += file.entry_json.size() + 1;
    std::string text;
    text.reserve(length);
    text += head;
    for (const auto &[path, file] : record) {
        if (text.size() > head.size())
            text += ',';
        text += file.entry_json;
    }
    text += tail;
    return text;
}

void not_listed(const std::string &folder_label, const std::string &path) {
    log_line(folder_label + "/" + path + " is left out: its name is not UTF-8");
}

// The record made to match the files: entries of files that are gone are
// dropped, files that are new or changed are read and hashed. Returns
// whether anything changed. Only at start, before any request.
bool bring_up_to_date(int files, file_record &record, const std::string &label) {
    file_record fresh;
    std::error_code error;
    walk_below(
        files,
        [&](const std::string &path, const struct stat &info) {
            if (!S_ISREG(info.st_mode))
                return;
            if (!is_valid_utf8(path))
                return not_listed(label, path);
            const auto found = record.find(path);
            if (found != record.end() && unchanged_since_recorded(found->second, info)) {
                fresh.insert(*found);
                return;
            }
            std::error_code open_error;
            const unique_fd file = open_regular_file_below(files, path, open_error);
            struct stat now {};
            if (!file || ::fstat(file.get(), &now) != 0)
                return;
            fresh[path] = recorded_file(path, static_cast<uint64_t>(now.st_size),
                                        sha1_of_file(file.get(), label + "/" + path), now.st_ino,
                                        nanoseconds_of(now.st_mtim), nanoseconds_of(now.st_ctim));
        },
        error);
    if (error)
        throw std::system_error(error, "cannot read " + label);
    const bool changed =
        fresh.size() != record.size() ||
        !std::equal(fresh.begin(), fresh.end(), record.begin(), [](auto &a, auto &b) {
            return a.first == b.first && a.second.sha1_hash == b.second.sha1_hash &&
                   a.second.inode == b.second.inode && a.second.mtime_ns == b.second.mtime_ns &&
                   a.second.ctime_ns == b.second.ctime_ns;
        });
    record = std::move(fresh);
    return changed;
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

// Every proper prefix of a checked path: "a", "a/b" for "a/b/c".
std::vector<std::string> parents_of(const std::string &path) {
    std::vector<std::string> parents;
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        parents.push_back(path.substr(0, slash));
    return parents;
}

service_error needs_folder(const std::string &path) {
    return service_error(400, "invalid_path",
                         quoted_name(path) + " needs a folder where a file is");
}

// Refuses an upload that could not be stored whole: a destination that is a
// folder, a link or a special file, or that needs a folder where a file is
// (on the site or in the same upload) or passes through a link.
void check_destinations(folder_cache &folders_below, const std::vector<staged_file> &files) {
    std::set<std::string> destinations;
    for (const auto &file : files)
        destinations.insert(file.path);
    std::set<std::string> folders; // found to be folders already, for files beside each other
    for (const auto &file : files) {
        for (const auto &parent : parents_of(file.path)) {
            if (destinations.count(parent) != 0)
                throw needs_folder(file.path);
            if (folders.count(parent) != 0)
                continue;
            struct stat info {};
            std::error_code error;
            if (!folders_below.stat(parent, info, error)) {
                if (!is_error(error, std::errc::no_such_file_or_directory))
                    throw invalid_path(file.path);
                break; // what is below a missing folder is missing too
            }
            if (S_ISLNK(info.st_mode))
                throw invalid_path(file.path);
            if (!S_ISDIR(info.st_mode))
                throw needs_folder(file.path);
            folders.insert(parent);
        }
        struct stat info {};
        std::error_code error;
        if (folders_below.stat(file.path, info, error)) {
            if (S_ISDIR(info.st_mode))
                throw service_error(400, "invalid_path", quoted_name(file.path) + " is a folder");
            if (!S_ISREG(info.st_mode))
                throw invalid_path(file.path);
        } else if (!is_error(error, std::errc::no_such_file_or_directory)) {
            throw invalid_path(file.path);
        }
    }
}

// The folder that holds the last segment of a path, and that segment's
// name; the folder is the cache's.
struct held_parent {
    int folder;
    std::string name;
};

held_parent parent_of(folder_cache &folders, const std::string &path) {
    std::error_code error;
    held_parent parent{-1, {}};
    parent.folder = folders.parent(path, parent.name, error);
    if (parent.folder < 0)
        throw std::system_error(error, "cannot open the folder of " + printable(path));
    return parent;
}

// The steps of putting an upload's files in place, undone in reverse order
// unless the whole upload was put in place. Each step is one rename or
// folder made, so a file on the site is at every moment either its old or
// its new version, whole: an old version is kept in the staging folder
// (under the staged name it traded places with, or as a second link) until
// the end.
class upload_commit {
  public:
    upload_commit(folder_cache &folders, int staging) : folders_(folders), staging_(staging) {}
    ~upload_commit() {
        if (!done_)
            undo();
    }
    upload_commit(const upload_commit &) = delete;
    upload_commit &operator=(const upload_commit &) = delete;

    // Answers the placed file's change time, which the rename itself set (0
    // when it cannot be read: the file is then hashed again at next start).
    int64_t place(const staged_file &file) {
        for (const auto &folder : parents_of(file.path))
            make_folder(folder);
        const held_parent parent = parent_of(folders_, file.path);
        step placed{file.path, file.staged_name, {}, false};
        struct stat info {};
        const bool exists =
            ::fstatat(parent.folder, parent.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
        // An old version and the new one trade places in one step, the old
        // one taking the staged name, which costs no more than placing a
        // new file. Where that cannot be done, the old version is kept as
        // a second link first.
        if (exists && ::renameat2(staging_, file.staged_name.c_str(), parent.folder,
                                  parent.name.c_str(), RENAME_EXCHANGE) == 0) {
            placed.previous = file.staged_name;
            steps_.push_back(std::move(placed));
            return change_time_of(parent, file);
        }
        if (exists) {
            placed.previous = unique_incoming_name("previous");
            if (::linkat(parent.folder, parent.name.c_str(), staging_, placed.previous.c_str(),
                         0) != 0)
                fail_system("cannot keep the old version of " + printable(file.path));
        }
        if (::renameat(staging_, file.staged_name.c_str(), parent.folder, parent.name.c_str()) !=
            0) {
            const int saved = errno;
            if (!placed.previous.empty())
                ::unlinkat(staging_, placed.previous.c_str(), 0);
            errno = saved;
            fail_system("cannot store " + printable(file.path));
        }
        steps_.push_back(std::move(placed));
        return change_time_of(parent, file);
    }

    static int64_t change_time_of(const held_parent &parent, const staged_file &file) {
        struct stat now {};
        if (::fstatat(parent.folder, parent.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
            now.st_ino != file.inode)
            return 0;
        return nanoseconds_of(now.st_ctim);
    }

    // Everything is in place. The old versions stay in the staging folder,
    // for the caller to remove once the site's lock is released (freeing a
    // replaced file's blocks is no step of the commit; what a stop leaves of
    // them goes with incoming/ at the next start).
    void finish() { done_ = true; }

  private:
    struct step {
        std::string path;
        std::string staged_name; // for a file
        std::string previous;    // the old version's name in the staging folder, if any
        bool folder = false;
    };

    void make_folder(const std::string &path) {
        if (folders_ready_.count(path) != 0)
            return;
        const held_parent parent = parent_of(folders_, path);
        if (::mkdirat(parent.folder, parent.name.c_str(), folder_mode) == 0)
            steps_.push_back({path, {}, {}, true});
        else if (errno != EEXIST)
            fail_system("cannot make the folder " + printable(path));
        folders_ready_.insert(path);
    }

    void undo() noexcept {
        for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
            try {
                undo(*it);
            } catch (const std::exception &failure) {
                log_line(std::string("an upload could not be undone whole: ") + failure.what());
            }
        }
    }

    void undo(const step &done) {
        const held_parent parent = parent_of(folders_, done.path);
        const char *name = parent.name.c_str();
        int rc = 0;
        if (done.folder)
            rc = ::unlinkat(parent.folder, name, AT_REMOVEDIR);
        else if (!done.previous.empty())
            rc = ::renameat(staging_, done.previous.c_str(), parent.folder, name);
        else // back to staging, whose end removes it
            rc = ::renameat(parent.folder, name, staging_, done.staged_name.c_str());
        if (rc != 0)
            fail_system("cannot undo the storing of " + printable(done.path));
    }

    folder_cache &folders_;
    int staging_;
    std::vector<step> steps_;
    std::set<std::string> folders_ready_; // made or found earlier in this upload
    bool done_ = false;
};

// A folder of incoming/ that a request moves what it deletes into, made
// when the request begins and removed with all it holds when it ends.
class trash_folder {
  public:
    trash_folder(int incoming, std::string incoming_label)
        : incoming_(incoming), label_(std::move(incoming_label)),
          name_(unique_incoming_name("deleted")) {
        if (::mkdirat(incoming_, name_.c_str(), folder_mode) != 0)
            fail_system("cannot make a folder in " + label_);
        std::error_code error;
        folder_ = open_folder_below(incoming_, name_, error);
        if (!folder_) {
            ::unlinkat(incoming_, name_.c_str(), AT_REMOVEDIR);
            throw std::system_error(error, "cannot open a folder of " + label_);
        }
    }
    ~trash_folder() {
        if (keep_)
            return;
        folder_.reset();
        std::error_code error;
        remove_tree_at(incoming_, name_, error);
        if (error)
            log_line("a deleted file stays in " + label_ +
                     " until the next start: " + error.message());
    }
    trash_folder(const trash_folder &) = delete;
    trash_folder &operator=(const trash_folder &) = delete;

    int folder() const { return folder_.get(); }
    // Something in it could not be put back: left for the next start.
    void keep() { keep_ = true; }

  private:
    int incoming_;
    std::string label_;
    std::string name_;
    unique_fd folder_;
    bool keep_ = false;
};

// The paths to move away for a deletion: each once, and none below another.
// A path is covered when one of its parents is kept, which takes a look-up
// per parent rather than a comparison with every path kept.
std::vector<std::string> outermost(std::vector<std::string> paths) {
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    std::set<std::string> kept_set;
    std::vector<std::string> kept;
    for (const auto &path : paths) {
        const auto parents = parents_of(path);
        const bool covered = std::any_of(parents.begin(), parents.end(), [&](const auto &parent) {
            return kept_set.count(parent) != 0;
        });
        if (!covered) {
            kept_set.insert(path);
            kept.push_back(path);
        }
    }
    return kept;
}

} // namespace

site_store::site_store(fs::path state) : state_(std::move(state)) {
    fs::create_directories(state_ / "sites");
    std::error_code error;
    state_folder_ = open_trusted_folder(state_, error);
    if (!state_folder_)
        throw std::system_error(error, "cannot open " + state_.string());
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
        refuse_shared_key(entry.name, entry.digest);
        sites_.push_back(std::move(entry));
    }
}

// A key names one site: one that another site holds already would let its
// holder into both, so it is refused before it is recorded.
void site_store::refuse_shared_key(const std::string &name, const key_digest &digest) const {
    for (const auto &other : sites_) {
        if (other.name != name && digests_equal(other.digest, digest))
            throw std::runtime_error("the key of site " + name + " is the key of site " +
                                     other.name + " already: each site needs a key of its own");
    }
}

void site_store::save_settings() const {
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
void site_store::prepare(site &entry) const {
    const std::string key =
        entry.key_file.empty() ? entry.inline_key : read_key_file(state_ / entry.key_file);
    entry.digest = digest_of(key);
    open_content(entry);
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
    refuse_shared_key(name, digest_of(read_key_file(key_file)));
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

std::vector<std::pair<std::string, fs::path>> site_store::key_files() const {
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

std::string quoted_name(std::string_view name) {
    return "\"" + printable(name) + "\"";
}

void require_safe_path(const std::string &path) {
    if (!is_safe_site_path(path))
        throw invalid_path(path);
}

std::string site_store::label(const std::string &name, const char *entry) const {
    return (state_ / "sites" / name / entry).string();
}

void site_store::open_content(site &entry) const {
    auto content = std::make_shared<site_content>();
    const unique_fd sites =
        ensure_folder(state_folder_.get(), "sites", (state_ / "sites").string());
    content->folder = ensure_folder(sites.get(), entry.name, label(entry.name, ""));
    const int folder = content->folder.get();
    // What an earlier run left half received or half deleted goes first.
    std::error_code error;
    remove_tree_at(folder, "incoming", error);
    if (error)
        throw std::system_error(error, "cannot empty " + label(entry.name, "incoming"));
    ensure_folder(folder, "incoming", label(entry.name, "incoming"));
    const unique_fd files = ensure_folder(folder, "files", label(entry.name, "files"));

    const std::string meta_label = label(entry.name, "site.json");
    if (const json_ptr meta = read_state_file(folder, "site.json", meta_label)) {
        const json_t *hits = json_object_get(meta.get(), "hits");
        const json_t *created = json_object_get(meta.get(), "created_at");
        const json_t *updated = json_object_get(meta.get(), "last_updated");
        if (!json_is_integer(hits) || json_integer_value(hits) < 0 || !json_is_string(created) ||
            !(json_is_null(updated) || json_is_string(updated)))
            throw std::runtime_error(meta_label +
                                     ": needs \"hits\" (a count), \"created_at\" (a text) and "
                                     "\"last_updated\" (a text or null)");
        content->hits = json_integer_value(hits);
        content->created_at = json_string_value(created);
        content->last_updated = optional_text(meta.get(), "last_updated");
    } else {
        content->created_at = now_text();
        save_meta(entry.name, *content);
    }

    const std::string record_label = label(entry.name, "files.json");
    const json_ptr record = read_state_file(folder, "files.json", record_label);
    if (record)
        content->files = files_record_from(record.get(), record_label);
    const std::string journal_label = label(entry.name, "files.journal");
    content->journal.reset(::openat(folder, "files.journal",
                                    O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                                    static_cast<mode_t>(public_file)));
    if (!content->journal)
        fail_system("cannot open " + journal_label);
    struct stat journal_info {};
    if (::fstat(content->journal.get(), &journal_info) != 0 || !S_ISREG(journal_info.st_mode))
        throw std::runtime_error(journal_label + ": not a regular file");
    const std::string journal = read_all(content->journal.get(), journal_label);
    replay_journal(journal, content->files, journal_label);
    const bool changed = bring_up_to_date(files.get(), content->files, label(entry.name, "files"));
    if (changed || !record || !journal.empty()) {
        write_whole(entry.name, *content);
    } else {
        struct stat record_info {};
        if (::fstatat(folder, "files.json", &record_info, AT_SYMLINK_NOFOLLOW) == 0)
            content->record_size = static_cast<uint64_t>(record_info.st_size);
    }
    entry.content = std::move(content);
}

void site_store::save_meta(const std::string &name, const site_content &content) const {
    json_ptr meta = new_object();
    set(*meta, "hits", owned(json_integer(content.hits)));
    set(*meta, "created_at", json_text(content.created_at));
    set(*meta, "last_updated", optional_json(content.last_updated));
    replace_file_at(content.folder.get(), "site.json", to_compact_text(meta.get()) + "\n",
                    public_file, label(name, "site.json"));
}

void site_store::save_files_record(const std::string &name, const site_content &content,
                                   std::string_view text) const {
    replace_file_at(content.folder.get(), "files.json", text, public_file,
                    label(name, "files.json"));
}

// After a change to the site's files, under the site's lock, with the
// journal's lines that tell it: once the files have changed, the request has
// succeeded, so a state file that cannot be saved is only logged (and the
// next start checks the record against the files in any case). A journal
// that cannot be appended to is left for files.json written whole, with this
// change or the next.
void site_store::note_change(const std::string &name, site_content &content,
                             std::string_view journal_lines) const {
    content.last_updated = now_text();
    try {
        save_meta(name, content);
    } catch (const std::exception &failure) {
        log_unrecorded(failure);
    }
    if (!content.journal_lost) {
        try {
            write_all(content.journal.get(), journal_lines, label(name, "files.journal"));
            content.journal_size += journal_lines.size();
        } catch (const std::exception &failure) {
            log_unrecorded(failure);
            content.journal_lost = true;
        }
    }
    // Written whole once the journal is as large as it, so that replaying
    // the journal at start never costs more than reading the record twice.
    if (content.journal_lost ||
        content.journal_size >= std::max<uint64_t>(content.record_size, 1 << 20))
        compact(name, content);
}

// Writes files.json whole from the record, then empties the journal; under
// the site's lock, or before serving. A process ended between the two finds
// the journal's changes in files.json already, which applying them again
// leaves as they are.
void site_store::compact(const std::string &name, site_content &content) const {
    try {
        write_whole(name, content);
    } catch (const std::exception &failure) {
        log_unrecorded(failure);
        content.journal_lost = true;
    }
}

void site_store::write_whole(const std::string &name, site_content &content) const {
    const std::string text = files_record_text(content.files);
    save_files_record(name, content, text);
    content.record_size = text.size();
    content.journal_lost = false;
    if (::ftruncate(content.journal.get(), 0) != 0) {
        log_line("cannot empty " + label(name, "files.journal") + ": " +
                 std::error_code(errno, std::generic_category()).message());
        return; // applied again at start, to the same effect
    }
    content.journal_size = 0;
}

// Whether files.json lacks changes that the journal holds, or lost.
bool site_store::has_unwritten(const site_content &content) {
    return content.journal_size != 0 || content.journal_lost;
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
    throw service_error(404, "site_not_found", "could not find site " + printable(name));
}

std::shared_ptr<site_store::site_content> site_store::content_of(const std::string &name) const {
    std::lock_guard lock(mutex_);
    return find(name).content;
}

unique_fd site_store::open_part(const std::string &name, const site_content &content,
                                const char *entry) const {
    std::error_code error;
    unique_fd folder = open_folder_below(content.folder.get(), entry, error);
    if (!folder)
        throw std::system_error(error, label(name, entry) + " is not a usable folder");
    return folder;
}

site_info site_store::visit(const std::string &name) {
    site_info info;
    std::shared_ptr<site_content> content;
    {
        std::lock_guard lock(mutex_);
        const site &entry = find(name);
        info.sitename = entry.name;
        info.domain = entry.domain;
        info.tags = entry.tags;
        content = entry.content;
    }
    std::lock_guard lock(content->mutex);
    ++content->hits;
    try {
        save_meta(name, *content);
    } catch (...) {
        --content->hits; // not counted, as the answer will be a failure
        throw;
    }
    info.hits = content->hits;
    info.created_at = content->created_at;
    info.last_updated = content->last_updated;
    return info;
}

std::vector<file_entry> site_store::list(const std::string &name,
                                         const std::string &directory) const {
    const auto content = content_of(name);
    const std::string below = listed_directory(directory);
    std::lock_guard lock(content->mutex);
    const unique_fd root = open_part(name, *content, "files");
    std::error_code error;
    const unique_fd start = open_folder_below(root.get(), below, error);
    if (!start) {
        // Nothing is below a missing folder, a file or a link.
        if (is_error(error, std::errc::no_such_file_or_directory) ||
            is_error(error, std::errc::not_a_directory) ||
            is_error(error, std::errc::too_many_symbolic_link_levels))
            return {};
        throw std::system_error(error, "cannot list " + label(name, "files"));
    }
    const std::string prefix = below.empty() ? "" : below + "/";
    std::vector<file_entry> entries;
    walk_below(
        start.get(),
        [&](const std::string &relative, const struct stat &info) {
            // Links and special files are no part of a site.
            if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode))
                return;
            const std::string path = prefix + relative;
            if (!is_valid_utf8(path))
                return not_listed(label(name, "files"), path);
            file_entry entry;
            entry.path = path;
            entry.is_directory = S_ISDIR(info.st_mode);
            entry.updated_at = service_time(info.st_mtim.tv_sec);
            if (!entry.is_directory) {
                entry.size = static_cast<uint64_t>(info.st_size);
                const auto found = content->files.find(path);
                if (found != content->files.end() && still_recorded(found->second, info))
                    entry.sha1_hash = found->second.sha1_hash;
            }
            entries.push_back(std::move(entry));
        },
        error);
    if (error)
        throw std::system_error(error, "cannot list " + label(name, "files"));
    std::sort(entries.begin(), entries.end(),
              [](const file_entry &a, const file_entry &b) { return a.path < b.path; });
    return entries;
}

upload_staging site_store::begin_upload(const std::string &name) const {
    const auto content = content_of(name);
    return upload_staging(open_part(name, *content, "incoming"));
}

void site_store::commit(const std::string &name, upload_staging &staging) {
    const auto content = content_of(name);
    const auto &files = staging.files();
    if (files.empty())
        throw service_error(400, "missing_files", "no files were given");
    // Made before anything is placed, as nothing may fail once all is.
    std::vector<stored_file> entries;
    entries.reserve(files.size());
    for (const staged_file &file : files)
        entries.push_back(
            recorded_file(file.path, file.size, file.sha1_hash, file.inode, file.mtime_ns, 0));
    std::vector<int64_t> change_times(files.size(), 0);
    {
        std::lock_guard lock(content->mutex);
        const unique_fd root = open_part(name, *content, "files");
        folder_cache folders(root.get());
        check_destinations(folders, files);
        upload_commit steps(folders, staging.folder());
        for (size_t i = 0; i < files.size(); ++i)
            change_times[i] = steps.place(files[i]);
        steps.finish();
        std::string journal_lines;
        for (size_t i = 0; i < files.size(); ++i) {
            entries[i].ctime_ns = change_times[i];
            entries[i].entry_json = entry_json(files[i].path, entries[i]);
            journal_lines += journal_line_of(entries[i]);
            content->files[files[i].path] = std::move(entries[i]);
        }
        note_change(name, *content, journal_lines);
    }
    // What is left in the staging folder is the old versions of replaced
    // files, removed now that the site's lock is released.
    staging.remove();
}

void site_store::remove(const std::string &name, const std::vector<std::string> &paths) {
    const auto content = content_of(name);
    if (paths.empty())
        throw service_error(400, "missing_filenames", "no filenames given to delete");
    for (const auto &path : paths)
        require_safe_path(path);
    const unique_fd incoming = open_part(name, *content, "incoming");
    // Everything the request deletes is moved into one folder of incoming/,
    // removed once the site's lock is released (or at once, when nothing
    // was moved); a stop before that leaves it to the next start, which
    // empties incoming/.
    trash_folder trash(incoming.get(), label(name, "incoming"));
    {
        std::lock_guard lock(content->mutex);
        const unique_fd root = open_part(name, *content, "files");
        folder_cache folders(root.get());
        for (const auto &path : paths) {
            struct stat info {};
            std::error_code error;
            const bool found = folders.stat(path, info, error);
            if (found && S_ISLNK(info.st_mode))
                throw invalid_path(path);
            if (!found)
                throw service_error(400, "missing_files",
                                    quoted_name(path) +
                                        " was not found on your site, deleted nothing");
        }
        // Each path is moved out of the site in one rename; should one
        // fail, those moved go back, so that nothing is deleted. No path
        // moved is below another, so the folders that hold them stay where
        // they are and their descriptors stay good for the way back.
        const std::vector<std::string> targets = outermost(paths);
        for (size_t i = 0; i < targets.size(); ++i) {
            std::string entry;
            std::error_code error;
            const int parent = folders.parent(targets[i], entry, error);
            if (parent < 0 ||
                ::renameat(parent, entry.c_str(), trash.folder(), std::to_string(i).c_str()) != 0) {
                const std::error_code failure =
                    parent < 0 ? error : std::error_code(errno, std::generic_category());
                for (size_t back = 0; back < i; ++back) {
                    std::string back_entry;
                    std::error_code ignored;
                    const int back_parent = folders.parent(targets[back], back_entry, ignored);
                    if (back_parent < 0 || ::renameat(trash.folder(), std::to_string(back).c_str(),
                                                      back_parent, back_entry.c_str()) != 0) {
                        trash.keep();
                        log_line(
                            "a deletion could not be undone whole: " + printable(targets[back]) +
                            " stays in " + label(name, "incoming") + " until the next start");
                    }
                }
                throw std::system_error(failure, "cannot delete " + printable(targets[i]));
            }
        }
        std::string journal_lines;
        for (const auto &path : targets) {
            forget(content->files, path);
            journal_lines += journal_deletion_of(path);
        }
        note_change(name, *content, journal_lines);
    }
}

void site_store::hold_still() {
    mutex_.lock();
    for (const auto &entry : sites_) {
        if (!entry.content)
            continue;
        entry.content->mutex.lock();
        if (has_unwritten(*entry.content))
            compact(entry.name, *entry.content);
    }
}

site_store::~site_store() {
    for (const auto &entry : sites_) {
        if (!entry.content)
            continue;
        std::lock_guard lock(entry.content->mutex);
        if (has_unwritten(*entry.content))
            compact(entry.name, *entry.content);
    }
}

} // namespace ferncove_emulator
