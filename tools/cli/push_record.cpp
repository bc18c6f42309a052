#include "push_record.hpp"

#include "file_reading.hpp"
#include "json_output.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

namespace fs = std::filesystem;

namespace ferncove_cli {

std::optional<fs::path> state_folder_from(const char *xdg_state_home, const char *home) {
    const auto absolute = [](const char *value) { return value != nullptr && value[0] == '/'; };
    if (absolute(xdg_state_home))
        return fs::path(xdg_state_home) / "ferncove";
    if (absolute(home))
        return fs::path(home) / ".local" / "state" / "ferncove";
    return std::nullopt;
}

std::string key_fingerprint(std::string_view api_key) {
    return sha256_hex(api_key).substr(0, 16);
}

namespace {

constexpr json_int_t record_version = 2;
constexpr json_int_t first_record_version = 1; // the same without "local"

std::string_view site_key(std::string_view site_path) {
    while (!site_path.empty() && site_path.front() == '/')
        site_path.remove_prefix(1);
    return site_path;
}

[[noreturn]] void fail_with_errno(const std::string &what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// ---------------------------------------------------------------------------
// The file format

bool is_sha256_hex(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::optional<std::uintmax_t> count_from(const json_t *value) {
    if (!json_is_integer(value) || json_integer_value(value) < 0)
        return std::nullopt;
    return static_cast<std::uintmax_t>(json_integer_value(value));
}

// A "local" member: exactly its four integers, or nothing.
std::optional<file_identity> local_identity_from(const json_t *local, std::uintmax_t size) {
    if (!json_is_object(local) || json_object_size(local) != 4)
        return std::nullopt;
    const std::optional<std::uintmax_t> device = count_from(json_object_get(local, "device"));
    const std::optional<std::uintmax_t> inode = count_from(json_object_get(local, "inode"));
    const json_t *mtime = json_object_get(local, "mtime_ns");
    const json_t *ctime = json_object_get(local, "ctime_ns");
    if (!device || !inode || !json_is_integer(mtime) || !json_is_integer(ctime))
        return std::nullopt;
    return file_identity{*device, *inode, size, json_integer_value(mtime),
                         json_integer_value(ctime)};
}

// One entry of "files", or nothing when it is not exactly {"size",
// "sha256"} and, from version 2 on, an optional sound "local".
std::optional<recorded_file> entry_from(const json_t *entry, json_int_t version) {
    if (!json_is_object(entry))
        return std::nullopt;
    const json_t *local = json_object_get(entry, "local");
    const bool may_have_local = version >= 2;
    if (json_object_size(entry) != (local != nullptr && may_have_local ? 3u : 2u))
        return std::nullopt;
    const std::optional<std::uintmax_t> size = count_from(json_object_get(entry, "size"));
    const json_t *sha256 = json_object_get(entry, "sha256");
    if (!size || !json_is_string(sha256))
        return std::nullopt;
    const std::string_view hex(json_string_value(sha256), json_string_length(sha256));
    if (!is_sha256_hex(hex))
        return std::nullopt;
    recorded_file recorded{{*size, std::string(hex)}, std::nullopt};
    if (local != nullptr) {
        recorded.local = local_identity_from(local, *size);
        if (!recorded.local)
            return std::nullopt;
    }
    return recorded;
}

struct parsed_record {
    std::map<std::string, recorded_file, std::less<>> entries;
    std::optional<std::string> damage; // why the text is not a sound record
};

parsed_record parse_record(std::string_view text) {
    parsed_record parsed;
    json_error_t error;
    const json_ptr root(json_loadb(text.data(), text.size(), JSON_REJECT_DUPLICATES, &error));
    if (!root) {
        parsed.damage = std::string("not JSON: ") + error.text;
        return parsed;
    }
    const json_t *version = json_object_get(root.get(), "version");
    const json_t *files = json_object_get(root.get(), "files");
    if (!json_is_object(root.get()) || json_object_size(root.get()) != 2 ||
        !json_is_integer(version) || !json_is_object(files)) {
        parsed.damage = "not a record of pushed files";
        return parsed;
    }
    const json_int_t number = json_integer_value(version);
    if (number != record_version && number != first_record_version) {
        parsed.damage = "version " + std::to_string(number) + " is not a version this tool reads";
        return parsed;
    }
    for (void *it = json_object_iter(const_cast<json_t *>(files)); it != nullptr;
         it = json_object_iter_next(const_cast<json_t *>(files), it)) {
        const std::string path(json_object_iter_key(it), json_object_iter_key_len(it));
        std::optional<recorded_file> entry = entry_from(json_object_iter_value(it), number);
        if (!entry) {
            parsed.entries.clear();
            parsed.damage = "the entry of a path is not a size, a SHA-256 and a local identity";
            return parsed;
        }
        parsed.entries.emplace(path, std::move(*entry));
    }
    return parsed;
}

constexpr auto largest_json_int =
    static_cast<std::uintmax_t>(std::numeric_limits<json_int_t>::max());

// JSON carries UTF-8 only, so a path that is not UTF-8 stays unrecorded,
// as does a digest the file format could not read back.
bool recordable(std::string_view path, const content_digest &digest) {
    return !path.empty() && json_ptr(json_stringn(path.data(), path.size())) &&
           digest.size <= largest_json_int && is_sha256_hex(digest.sha256);
}

// An identity the format cannot carry, or one of another size than the
// content recorded, is left out: the file is then read next time.
std::optional<file_identity> recordable_local(const std::optional<file_identity> &local,
                                              const content_digest &digest) {
    if (!local || local->size != digest.size || local->device > largest_json_int ||
        local->inode > largest_json_int)
        return std::nullopt;
    return local;
}

// A JSON string, escaped by jansson; `utf8` is known to be valid UTF-8.
std::string json_quoted(std::string_view utf8) {
    const json_ptr text(json_stringn(utf8.data(), utf8.size()));
    if (!text)
        throw std::bad_alloc();
    std::string quoted = dump(*text);
    quoted.pop_back(); // dump()'s final newline
    return quoted;
}

void append_local(std::string &text, const file_identity &local) {
    text += R"(, "local": {"device": )" + std::to_string(local.device) + R"(, "inode": )" +
            std::to_string(local.inode) + R"(, "mtime_ns": )" + std::to_string(local.mtime_ns) +
            R"(, "ctime_ns": )" + std::to_string(local.ctime_ns) + '}';
}

// The record is rewritten after each request that succeeded, so its text is
// written entry by entry, one a line, rather than built as a tree of
// jansson values first: for a site of thousands of files the tree cost more
// than the request. Only the paths go through jansson, to be escaped;
// every entry holds a path that is UTF-8 (recordable()) and a SHA-256 of
// lowercase hex.
std::string record_text(const std::map<std::string, recorded_file, std::less<>> &entries) {
    std::string text = "{\n  \"version\": " + std::to_string(record_version) + ",\n  \"files\": {";
    const char *separator = "\n    ";
    for (const auto &[path, recorded] : entries) {
        text += separator;
        separator = ",\n    ";
        text += json_quoted(path) + R"(: {"size": )" + std::to_string(recorded.content.size) +
                R"(, "sha256": ")" + recorded.content.sha256 + '"';
        if (recorded.local)
            append_local(text, *recorded.local);
        text += '}';
    }
    text += entries.empty() ? "}\n}\n" : "\n  }\n}\n";
    return text;
}

// ---------------------------------------------------------------------------
// Files

// The folder and those above it, made private (0700) where they are made.
void make_private_folders(const fs::path &folder) {
    fs::path prefix;
    for (const fs::path &part : folder) {
        prefix /= part;
        if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
            fail_with_errno("cannot make the folder " + prefix.string());
    }
}

class exclusive_lock {
  public:
    explicit exclusive_lock(const fs::path &file)
        : fd_(open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (!fd_)
            fail_with_errno("cannot open the lock file " + file.string());
        while (flock(fd_.get(), LOCK_EX) != 0) {
            if (errno != EINTR)
                fail_with_errno("cannot lock " + file.string());
        }
    }
    // Closing the descriptor releases the lock.

  private:
    unique_fd fd_;
};

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            fail_with_errno("cannot write it");
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

void sync_folder(const fs::path &folder) {
    const unique_fd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || fsync(fd.get()) != 0)
        fail_with_errno("cannot sync the folder " + folder.string());
}

// A temporary file beside the target, removed unless it was renamed.
class temporary_file {
  public:
    explicit temporary_file(const fs::path &target) {
        std::string pattern = target.string() + ".tmp-XXXXXX";
        fd_.reset(mkostemp(pattern.data(), O_CLOEXEC));
        if (!fd_)
            fail_with_errno("cannot make a temporary file beside it");
        name_ = pattern;
    }
    ~temporary_file() {
        if (!name_.empty())
            unlink(name_.c_str());
    }
    temporary_file(const temporary_file &) = delete;
    temporary_file &operator=(const temporary_file &) = delete;

    void write_and_sync(std::string_view text) {
        write_all(fd_.get(), text);
        if (fsync(fd_.get()) != 0)
            fail_with_errno("cannot sync it");
        if (!fd_.close_checked())
            fail_with_errno("cannot close it");
    }
    void rename_to(const fs::path &target) {
        if (rename(name_.c_str(), target.c_str()) != 0)
            fail_with_errno("cannot rename the temporary file over it");
        name_.clear();
    }

  private:
    unique_fd fd_;
    std::string name_;
};

void replace_atomically(const fs::path &file, std::string_view text) {
    temporary_file temporary(file);
    temporary.write_and_sync(text);
    temporary.rename_to(file);
    sync_folder(file.parent_path());
}

std::string damaged_warning(const fs::path &file, const std::string &damage,
                            std::string_view consequence) {
    return "the record of pushed files " + file.string() + " is damaged (" + damage + "); " +
           std::string(consequence);
}

} // namespace

// ---------------------------------------------------------------------------

push_record::push_record(fs::path folder, std::string_view api_key) : folder_(std::move(folder)) {
    const std::string fingerprint = key_fingerprint(api_key);
    file_ = folder_ / (fingerprint + ".json");
    lock_file_ = folder_ / (fingerprint + ".lock");
    try {
        const std::optional<std::string> text = read_file_if_present(file_.string());
        if (!text)
            return;
        parsed_record parsed = parse_record(*text);
        if (parsed.damage)
            load_warnings_.push_back(
                damaged_warning(file_, *parsed.damage, "it is ignored and every file is sent"));
        entries_ = std::move(parsed.entries);
    } catch (const std::runtime_error &e) { // std::system_error, read_failure
        load_warnings_.push_back("cannot read the record of pushed files " + file_.string() + ": " +
                                 e.what() + "; every file is sent");
    }
}

std::optional<recorded_file> push_record::entry(std::string_view site_path) const {
    const std::lock_guard lock(mutex_);
    const auto found = entries_.find(site_key(site_path));
    if (found == entries_.end())
        return std::nullopt;
    return found->second;
}

std::optional<content_digest> push_record::recorded(std::string_view site_path) const {
    std::optional<recorded_file> found = entry(site_path);
    if (!found)
        return std::nullopt;
    return std::move(found->content);
}

std::optional<content_digest> push_record::digest_for(std::string_view site_path,
                                                      const file_identity &current) const {
    std::optional<recorded_file> found = entry(site_path);
    if (!found || found->local != current)
        return std::nullopt;
    return std::move(found->content);
}

bool push_record::unchanged(std::string_view site_path, const content_digest &local,
                            bool listed) const {
    return listed && recorded(site_path) == local;
}

std::vector<std::string> push_record::update(change made) {
    {
        const std::lock_guard lock(mutex_);
        made(entries_);
        unwritten_.push_back(std::move(made));
    }
    return write_waiting_changes();
}

std::vector<std::string> push_record::write_waiting_changes() {
    std::vector<std::string> warnings;
    for (;;) {
        {
            std::unique_lock writing(writer_, std::try_to_lock);
            // The thread that holds it looks for waiting changes again after
            // its write, so this call's change is written by it.
            if (!writing)
                return warnings;
            for (;;) {
                std::vector<change> changes;
                {
                    const std::lock_guard lock(mutex_);
                    changes.swap(unwritten_);
                }
                if (changes.empty())
                    break;
                write(changes, warnings);
            }
        }
        // A change made after the last look above, by a thread that found
        // the writer busy, is this thread's to write.
        const std::lock_guard lock(mutex_);
        if (unwritten_.empty())
            return warnings;
    }
}

void push_record::write(const std::vector<change> &changes, std::vector<std::string> &warnings) {
    try {
        make_private_folders(folder_);
        const exclusive_lock file_lock(lock_file_);
        entries current = current_file_entries(warnings);
        for (const change &made : changes)
            made(current);
        replace_atomically(file_, record_text(current));
        {
            // What memory holds is the file now, plus the changes made since.
            const std::lock_guard lock(mutex_);
            entries_ = current;
            for (const change &made : unwritten_)
                made(entries_);
        }
        remember_written(std::move(current));
    } catch (const std::runtime_error &e) { // std::system_error, read_failure
        warnings.push_back("cannot update the record of pushed files " + file_.string() + ": " +
                           e.what() + "; a later push may send again files it could skip");
    }
}

// Another push may have written since this one did: start from what the
// file holds now, so that its changes are kept too.
push_record::entries push_record::current_file_entries(std::vector<std::string> &warnings) {
    // Held open, the file written keeps its inode number: a path of the same
    // identity names it still, with nothing written to it since.
    const bool still_ours = written_ && identity_of(file_.string()) == written_identity_;
    written_.reset();
    if (still_ours)
        return std::move(on_disk_);
    on_disk_.clear();
    const std::optional<std::string> text = read_file_if_present(file_.string());
    if (!text)
        return {};
    parsed_record parsed = parse_record(*text);
    if (parsed.damage)
        warnings.push_back(damaged_warning(file_, *parsed.damage, "it is replaced by a new one"));
    return std::move(parsed.entries);
}

// Called with the file lock still held, so that what the path names now is
// what was just written.
void push_record::remember_written(entries written) {
    unique_fd fd(open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    const std::optional<file_identity> identity = fd ? identity_of_open(fd.get()) : std::nullopt;
    if (!identity)
        return; // read back next time
    written_ = std::move(fd);
    written_identity_ = *identity;
    on_disk_ = std::move(written);
}

std::vector<std::string> push_record::record_uploads(const std::vector<recorded_upload> &uploads) {
    return update([uploads](entries &record) {
        for (const recorded_upload &upload : uploads) {
            const std::string key(site_key(upload.site_path));
            if (!recordable(key, upload.content)) {
                record.erase(key);
                continue;
            }
            record.insert_or_assign(
                key, recorded_file{upload.content, recordable_local(upload.local, upload.content)});
        }
    });
}

std::vector<std::string> push_record::record_identities(const std::vector<recorded_upload> &files) {
    return update([files](entries &record) {
        for (const recorded_upload &file : files) {
            const auto found = record.find(site_key(file.site_path));
            if (found != record.end() && found->second.content == file.content)
                found->second.local = recordable_local(file.local, file.content);
        }
    });
}

std::vector<std::string> push_record::forget(const std::vector<std::string> &deleted_paths) {
    return update([deleted_paths](entries &record) {
        for (const std::string &deleted : deleted_paths) {
            const std::string key(site_key(deleted));
            if (key.empty())
                continue;
            record.erase(key);
            const std::string below = key + '/';
            for (auto it = record.lower_bound(below);
                 it != record.end() && it->first.starts_with(below);)
                it = record.erase(it);
        }
    });
}

} // namespace ferncove_cli
