#include "push_record.hpp"

#include "atomic_file.hpp"

#include "failure.hpp"
#include "file_reading.hpp"
#include "json_output.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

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

} // namespace

parsed_record parse_record_with_jansson(std::string_view text) {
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

parsed_record parse_record(std::string_view text) {
    std::optional<parsed_record> parsed = parse_record_quickly(text);
    if (parsed)
        return std::move(*parsed);
    return parse_record_with_jansson(text);
}

namespace {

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

// Entries are written one by one, rather than built as a tree of jansson
// values first: for a site of thousands of files the tree cost more than a
// request. Only the paths go through jansson, to be escaped; every entry
// holds a path that is UTF-8 (recordable()) and a SHA-256 of lowercase hex.
std::string entry_text(const std::string &path, const recorded_file &recorded) {
    std::string text = json_quoted(path) + R"(: {"size": )" +
                       std::to_string(recorded.content.size) + R"(, "sha256": ")" +
                       recorded.content.sha256 + '"';
    if (recorded.local)
        append_local(text, *recorded.local);
    text += '}';
    return text;
}

std::string record_text(const std::map<std::string, recorded_file, std::less<>> &entries) {
    std::string text = "{\n  \"version\": " + std::to_string(record_version) + ",\n  \"files\": {";
    const char *separator = "\n    ";
    for (const auto &[path, recorded] : entries) {
        text += separator;
        separator = ",\n    ";
        text += entry_text(path, recorded);
    }
    text += entries.empty() ? "}\n}\n" : "\n  }\n}\n";
    return text;
}

// ---------------------------------------------------------------------------
// The journal: one change a line

using entry_map = std::map<std::string, recorded_file, std::less<>>;

void erase_with_below(entry_map &record, std::string_view key) {
    if (key.empty())
        return;
    const auto exact = record.find(key);
    if (exact != record.end())
        record.erase(exact);
    const std::string below = std::string(key) + '/';
    for (auto it = record.lower_bound(below); it != record.end() && it->first.starts_with(below);)
        it = record.erase(it);
}

std::string paths_line(std::string_view verb, const std::vector<std::string> &paths) {
    std::string line = "{\"" + std::string(verb) + "\": [";
    const char *separator = "";
    for (const std::string &path : paths) {
        line += separator;
        separator = ", ";
        line += json_quoted(path);
    }
    return line + "]}\n";
}

std::string set_line(const std::vector<std::pair<std::string, recorded_file>> &set) {
    std::string line = "{\"set\": {";
    const char *separator = "";
    for (const auto &[path, recorded] : set) {
        line += separator;
        separator = ", ";
        line += entry_text(path, recorded);
    }
    return line + "}}\n";
}

// Applies one journal line; false when it is not one.
bool apply_line(std::string_view line, entry_map &record) {
    json_error_t error;
    const json_ptr root(json_loadb(line.data(), line.size(), JSON_REJECT_DUPLICATES, &error));
    if (!root || !json_is_object(root.get()) || json_object_size(root.get()) != 1)
        return false;
    const char *verb = json_object_iter_key(json_object_iter(root.get()));
    const json_t *value = json_object_iter_value(json_object_iter(root.get()));
    const std::string_view name(verb);
    if (name == "drop" || name == "forget") {
        if (!json_is_array(value))
            return false;
        for (std::size_t i = 0; i < json_array_size(value); ++i) {
            const json_t *path = json_array_get(value, i);
            if (!json_is_string(path))
                return false;
            const std::string key(json_string_value(path), json_string_length(path));
            if (name == "drop")
                record.erase(key);
            else
                erase_with_below(record, key);
        }
        return true;
    }
    if (name != "set" || !json_is_object(value))
        return false;
    for (void *it = json_object_iter(const_cast<json_t *>(value)); it != nullptr;
         it = json_object_iter_next(const_cast<json_t *>(value), it)) {
        std::optional<recorded_file> entry = entry_from(json_object_iter_value(it), record_version);
        if (!entry)
            return false;
        record.insert_or_assign(std::string(json_object_iter_key(it), json_object_iter_key_len(it)),
                                std::move(*entry));
    }
    return true;
}

// Replays `text` over `record`; the damage, when a line other than a last
// one cut short cannot be read.
std::optional<std::string> replay_journal(std::string_view text, entry_map &record) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos)
            return std::nullopt; // a last line cut short: it was never synced
        if (!apply_line(text.substr(0, end), record))
            return "a line of its journal is not a change of the record";
        text.remove_prefix(end + 1);
    }
    return std::nullopt;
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

// The site's lock, taken without blocking so that a wait can be told and
// given up (a stop signal does not interrupt flock(2) under SA_RESTART).
unique_fd take_site_lock(const fs::path &file, const lock_waiting &waiting) {
    unique_fd fd(open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd)
        fail_with_errno("cannot open the lock file " + file.string());
    for (bool first = true;; first = false) {
        if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
            return fd;
        if (errno != EWOULDBLOCK && errno != EINTR)
            fail_with_errno("cannot lock " + file.string());
        if (waiting)
            waiting(first);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void write_all(int fd, std::string_view text) {
    if (!ferncove_support::write_all(fd, text))
        fail_with_errno("cannot write it");
}

void sync_folder(const fs::path &folder) {
    const unique_fd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || fsync(fd.get()) != 0)
        fail_with_errno("cannot sync the folder " + folder.string());
}

// Through a temporary file beside the target (a unique name, which a crash
// can leave behind: remove_crashed_temporaries() clears those).
void replace_atomically(const fs::path &file, std::string_view text) {
    const fs::path folder_path = file.parent_path();
    const unique_fd folder(open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        fail_with_errno("cannot open the folder " + folder_path.string());
    std::string pattern = file.string() + ".tmp-XXXXXX";
    unique_fd temporary(mkostemp(pattern.data(), O_CLOEXEC));
    if (!temporary)
        fail_with_errno("cannot make a temporary file beside it");
    using ferncove_support::replace_step;
    const ferncove_support::replace_outcome outcome = ferncove_support::replace_with(
        std::move(temporary), folder.get(), fs::path(pattern).filename().string(),
        file.filename().string(), text);
    errno = outcome.error;
    switch (outcome.failed) {
    case replace_step::none:
        return;
    case replace_step::write:
        fail_with_errno("cannot write it");
    case replace_step::sync:
        fail_with_errno("cannot sync it");
    case replace_step::close:
        fail_with_errno("cannot close it");
    case replace_step::rename:
        fail_with_errno("cannot rename the temporary file over it");
    case replace_step::sync_folder:
        fail_with_errno("cannot sync the folder " + folder_path.string());
    }
}

std::string damaged_warning(const fs::path &file, const std::string &damage,
                            std::string_view consequence) {
    return "the record of pushed files " + file.string() + " is damaged (" + damage + "); " +
           std::string(consequence);
}

// Temporary files beside `file` left by a write that crashed before its
// rename; only the holder of the site's lock calls this, so none is in use.
void remove_crashed_temporaries(const fs::path &file) {
    const std::string prefix = file.filename().string() + ".tmp-";
    std::error_code ec;
    for (fs::directory_iterator it(file.parent_path(), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        if (it->path().filename().string().starts_with(prefix))
            fs::remove(it->path(), ec);
    }
}

} // namespace

// ---------------------------------------------------------------------------

push_record::push_record(fs::path folder, std::string_view api_key, const lock_waiting &waiting,
                         const std::function<void()> &locked)
    : folder_(std::move(folder)) {
    const std::string fingerprint = key_fingerprint(api_key);
    file_ = folder_ / (fingerprint + ".json");
    journal_file_ = folder_ / (fingerprint + ".journal");
    lock_file_ = folder_ / (fingerprint + ".lock");
    try {
        make_private_folders(folder_);
        lock_ = take_site_lock(lock_file_, waiting);
        if (locked)
            locked();
        remove_crashed_temporaries(file_);
        load();
        open_journal();
        usable_ = true;
    } catch (const std::system_error &e) {
        load_warnings_.push_back("cannot write the record of pushed files " + file_.string() +
                                 ": " + e.what() + "; every file is sent and nothing is recorded");
    }
}

push_record::~push_record() {
    try {
        finish();
    } catch (...) { // a fold left undone is done by the next command
    }
}

void push_record::load() {
    std::optional<std::string> journal;
    try {
        const std::optional<std::string> text = read_file_if_present(file_.string());
        if (text) {
            parsed_record parsed = parse_record(*text);
            if (parsed.damage) {
                load_warnings_.push_back(
                    damaged_warning(file_, *parsed.damage, "it is ignored and every file is sent"));
                journal_written_ = true; // replaced by a sound record when finished
            }
            entries_ = std::move(parsed.entries);
        }
        journal = read_file_if_present(journal_file_.string());
    } catch (const read_failure &e) {
        entries_.clear();
        load_warnings_.push_back("cannot read the record of pushed files " + file_.string() + ": " +
                                 e.what() + "; every file is sent");
        journal_written_ = true;
        return;
    }
    if (!journal || journal->empty())
        return;
    if (const std::optional<std::string> damage = replay_journal(*journal, entries_)) {
        entries_.clear();
        load_warnings_.push_back(
            damaged_warning(file_, *damage, "it is ignored and every file is sent"));
    }
    std::vector<std::string> warnings;
    journal_written_ = true;
    compact(warnings); // each command starts with an empty journal
    load_warnings_.insert(load_warnings_.end(), warnings.begin(), warnings.end());
}

void push_record::open_journal() {
    const bool existed = fs::exists(journal_file_);
    journal_.reset(open(journal_file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!journal_)
        fail_with_errno("cannot open its journal " + journal_file_.string());
    // A drop synced in a journal that the folder does not yet hold would
    // be lost with it.
    if (!existed)
        sync_folder(folder_);
}

// The record file becomes what memory holds; the journal is emptied after,
// so that a crash between the two leaves a journal that replays to the
// same entries.
void push_record::compact(std::vector<std::string> &warnings) {
    if (!journal_written_)
        return;
    try {
        replace_atomically(file_, record_text(entries_));
        const unique_fd journal(open(journal_file_.c_str(), O_WRONLY | O_CLOEXEC));
        if (journal && ftruncate(journal.get(), 0) != 0)
            fail_with_errno("cannot empty its journal");
        journal_written_ = false;
    } catch (const std::system_error &e) {
        warnings.push_back(write_warning(e.what()));
    }
}

std::vector<std::string> push_record::finish() {
    stop_writer();
    std::vector<std::string> warnings;
    const std::lock_guard io(io_mutex_);
    const std::lock_guard lock(mutex_);
    if (!usable_)
        return warnings;
    warnings = std::move(answer_warnings_);
    answer_warnings_.clear();
    // Kept in the journal too, should the fold fail: what memory holds
    // includes these lines already.
    if (!pending_.empty()) {
        append(pending_, false, warnings);
        pending_.clear();
    }
    compact(warnings);
    return warnings;
}

std::string push_record::write_warning(const std::string &reason) const {
    return "cannot update the record of pushed files " + file_.string() + ": " + reason +
           "; a later push may send again files it could skip";
}

// Appends `text`, whole lines; with `sync`, it is on disk before this
// returns and a failure is thrown. Otherwise a failure is a warning, given
// once. The caller holds io_mutex_, which keeps the journal's lines in the
// order their changes were made.
void push_record::append(const std::string &text, bool sync, std::vector<std::string> &warnings) {
    try {
        if (!journal_)
            throw std::system_error(EBADF, std::generic_category(), "no journal");
        write_all(journal_.get(), text);
        journal_written_ = true;
        if (sync && fdatasync(journal_.get()) != 0)
            fail_with_errno("cannot sync its journal");
    } catch (const std::system_error &e) {
        if (sync)
            throw;
        if (!write_failed_)
            warnings.push_back(write_warning(e.what()));
        write_failed_ = true;
    }
}

// A drop or forget line, written after the answers' lines not yet written
// (a set made before this change must not be replayed after it), and
// synced. `change` is called under the lock once the line is on disk.
void push_record::append_synced(const std::function<std::string()> &line,
                                const std::function<void()> &change) {
    const std::lock_guard io(io_mutex_);
    std::string text;
    {
        const std::lock_guard lock(mutex_);
        const std::string own = line();
        if (own.empty())
            return;
        text = std::move(pending_);
        pending_.clear();
        text += own;
    }
    std::vector<std::string> unused;
    try {
        append(text, true, unused);
    } catch (const std::system_error &e) {
        write_failed_ = true;
        throw failure(failure_kind::local_file, "cannot update the record of pushed files " +
                                                    file_.string() + ": " + e.what() +
                                                    "; the request was not sent");
    }
    const std::lock_guard lock(mutex_);
    change();
}

void push_record::write_answers() {
    const std::lock_guard io(io_mutex_);
    std::string text;
    {
        const std::lock_guard lock(mutex_);
        text = std::move(pending_);
        pending_.clear();
    }
    if (text.empty())
        return;
    std::vector<std::string> warnings;
    append(text, false, warnings);
    const std::lock_guard lock(mutex_);
    answer_warnings_.insert(answer_warnings_.end(), warnings.begin(), warnings.end());
}

// Called under mutex_ with a line of answers to write: the writer thread
// is started with the first one.
void push_record::queue(std::string line) {
    pending_ += line;
    journal_written_ = true;
    if (!writer_.joinable() && !stopping_)
        writer_ = std::thread([this] { write_in_background(); });
    else
        wake_.notify_one();
}

// At most about once a second, what answers recorded goes to the journal,
// so that a crash loses at most that much of it; sending threads never
// wait for the disk on its account.
void push_record::write_in_background() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
        if (stopping_)
            break;
        if (wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; }))
            break;
        lock.unlock();
        write_answers();
        lock.lock();
    }
}

void push_record::stop_writer() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable() && writer_.get_id() != std::this_thread::get_id())
        writer_.join();
}

std::vector<std::string> push_record::taken_warnings() {
    std::vector<std::string> warnings = std::move(answer_warnings_);
    answer_warnings_.clear();
    return warnings;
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

void push_record::drop_before_sending(const std::vector<std::string> &site_paths) {
    std::vector<std::string> present;
    append_synced(
        [&] {
            for (const std::string &path : site_paths) {
                const auto found = entries_.find(site_key(path));
                if (found != entries_.end())
                    present.push_back(found->first);
            }
            // Nothing recorded, nothing that could be claimed wrongly: a
            // first push writes nothing before its requests.
            return present.empty() ? std::string() : paths_line("drop", present);
        },
        [&] {
            for (const std::string &path : present)
                entries_.erase(path);
        });
}

void push_record::forget_before_deleting(const std::vector<std::string> &deleted_paths) {
    std::vector<std::string> keys;
    append_synced(
        [&] {
            for (const std::string &deleted : deleted_paths) {
                const std::string key(site_key(deleted));
                const std::string folder = key + '/';
                const auto below = entries_.lower_bound(folder);
                const bool any = entries_.contains(key) ||
                                 (below != entries_.end() && below->first.starts_with(folder));
                if (!key.empty() && any)
                    keys.push_back(key);
            }
            return keys.empty() ? std::string() : paths_line("forget", keys);
        },
        [&] {
            for (const std::string &key : keys)
                erase_with_below(entries_, key);
        });
}

std::vector<std::string> push_record::record_uploads(const std::vector<recorded_upload> &uploads) {
    std::vector<std::pair<std::string, recorded_file>> set;
    for (const recorded_upload &upload : uploads) {
        const std::string key(site_key(upload.site_path));
        if (recordable(key, upload.content))
            set.emplace_back(
                key, recorded_file{upload.content, recordable_local(upload.local, upload.content)});
    }
    std::string line = set_line(set);
    const std::lock_guard lock(mutex_);
    if (!set.empty())
        queue(std::move(line));
    for (auto &[key, recorded] : set)
        entries_.insert_or_assign(std::move(key), std::move(recorded));
    return taken_warnings();
}

std::vector<std::string> push_record::record_identities(const std::vector<recorded_upload> &files) {
    const std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, recorded_file>> set;
    for (const recorded_upload &file : files) {
        const auto found = entries_.find(site_key(file.site_path));
        if (found != entries_.end() && found->second.content == file.content)
            set.emplace_back(
                found->first,
                recorded_file{file.content, recordable_local(file.local, file.content)});
    }
    if (!set.empty())
        queue(set_line(set));
    for (auto &[key, recorded] : set)
        entries_.insert_or_assign(std::move(key), std::move(recorded));
    return taken_warnings();
}

} // namespace ferncove_cli
