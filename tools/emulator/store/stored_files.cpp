#include "store/stored_files.hpp"

#include "base/failures.hpp"
#include "base/printable.hpp"
#include "base/service_time.hpp"
#include "files/file_reading.hpp"
#include "files/file_writing.hpp"
#include "files/json.hpp"
#include "files/sha1.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace ferncove_emulator {
namespace fs = std::filesystem;
namespace {

constexpr fs::perms public_file =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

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

// The entries of a JSON object of files, as files.json holds them, added to
// `stored`.
void add_entries(const json_t *files, stored_files &stored, const std::string &label) {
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
        stored[path] = encode_stored_file(
            path, static_cast<uint64_t>(json_integer_value(size)), json_string_value(sha1),
            static_cast<uint64_t>(json_integer_value(inode)),
            static_cast<int64_t>(json_integer_value(mtime)),
            ctime ? static_cast<int64_t>(json_integer_value(ctime)) : 0);
    }
}

stored_files stored_files_from(const json_t *root, const std::string &label) {
    const json_t *files = json_object_get(root, "files");
    if (!json_is_object(files))
        throw std::runtime_error(label + ": \"files\" must be an object");
    stored_files stored;
    add_entries(files, stored, label);
    return stored;
}

// The text of files.json: {"files":{...}}, its entries ordered by path.
std::string files_json_text(const stored_files &stored) {
    static constexpr std::string_view head = "{\"files\":{", tail = "}}\n";
    size_t length = head.size() + tail.size();
    for (const auto &[path, file] : stored)
        length += file.entry_json.size() + 1;
    std::string text;
    text.reserve(length);
    text += head;
    for (const auto &[path, file] : stored) {
        if (text.size() > head.size())
            text += ',';
        text += file.entry_json;
    }
    text += tail;
    return text;
}

// The record made to match the files: entries of files that are gone are
// dropped, files that are new or changed are read and hashed. Returns
// whether anything changed. Only at start, before any request.
bool bring_up_to_date(int files, stored_files &stored, const std::string &label) {
    stored_files fresh;
    std::error_code error;
    walk_below(
        files,
        [&](const std::string &path, const struct stat &info) {
            if (!S_ISREG(info.st_mode))
                return;
            if (!is_valid_utf8(path))
                return not_listed(label, path);
            const auto found = stored.find(path);
            if (found != stored.end() && still_recorded(found->second, info)) {
                fresh.insert(*found);
                return;
            }
            std::error_code open_error;
            const unique_fd file = open_regular_file_below(files, path, open_error);
            struct stat now {};
            if (!file || ::fstat(file.get(), &now) != 0)
                return;
            fresh[path] =
                encode_stored_file(path, static_cast<uint64_t>(now.st_size),
                                   sha1_of_file(file.get(), label + "/" + path), now.st_ino,
                                   nanoseconds_of(now.st_mtim), nanoseconds_of(now.st_ctim));
        },
        error);
    if (error)
        throw std::system_error(error, "cannot read " + label);
    const bool changed =
        fresh.size() != stored.size() ||
        !std::equal(fresh.begin(), fresh.end(), stored.begin(), [](auto &a, auto &b) {
            return a.first == b.first && a.second.sha1_hash == b.second.sha1_hash &&
                   a.second.inode == b.second.inode && a.second.mtime_ns == b.second.mtime_ns &&
                   a.second.ctime_ns == b.second.ctime_ns;
        });
    stored = std::move(fresh);
    return changed;
}

} // namespace

int64_t nanoseconds_of(const struct timespec &when) {
    return static_cast<int64_t>(when.tv_sec) * 1000000000 + when.tv_nsec;
}

bool still_recorded(const stored_file &file, const struct stat &info) {
    return file.inode == info.st_ino && file.size == static_cast<uint64_t>(info.st_size) &&
           file.mtime_ns == nanoseconds_of(info.st_mtim) &&
           file.ctime_ns == nanoseconds_of(info.st_ctim);
}

void keep_hash_across_own_moves(stored_files &files, const std::string &path,
                                const struct stat &before, int folder,
                                const std::string &name) noexcept {
    const auto found = files.find(path);
    if (found == files.end() || !S_ISREG(before.st_mode) || !still_recorded(found->second, before))
        return;
    struct stat now {};
    if (::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(now.st_mode))
        return;
    try {
        stored_file moved = found->second;
        moved.ctime_ns = nanoseconds_of(now.st_ctim);
        if (!still_recorded(moved, now))
            return;
        moved.entry_json = entry_json(path, moved);
        found->second = std::move(moved);
    } catch (...) { // no memory for the entry: listed without its hash
    }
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

stored_file encode_stored_file(const std::string &path, uint64_t size, std::string sha1_hash,
                               uint64_t inode, int64_t mtime_ns, int64_t ctime_ns) {
    stored_file file{size, std::move(sha1_hash), inode, mtime_ns, ctime_ns, {}};
    file.entry_json = entry_json(path, file);
    return file;
}

// The files are ordered by path, so what is below a folder is one range:
// "P/" up to "P0", '0' being the character after '/'.
void forget(stored_files &files, const std::string &path) {
    files.erase(path);
    files.erase(files.lower_bound(path + '/'), files.lower_bound(path + '0'));
}

// Each change sets what it names to a state of its own, so it may be
// applied again to a record that holds it already (files.json written
// whole, the journal not yet emptied) with the same result.
std::string file_change::text() const {
    if (stored)
        return "+" + stored->entry_json;
    json_ptr holder = new_array();
    append(*holder, json_text(path));
    const std::string text = to_compact_text(holder.get());
    std::string line(1, '-');
    line.append(text, 1, text.size() - 2);
    return line;
}

void apply_change(stored_files &files, const file_change &change) {
    if (change.stored)
        files.insert_or_assign(change.path, *change.stored);
    else
        forget(files, change.path);
}

std::optional<file_change> file_change_from(std::string_view text) {
    try {
        if (text.size() > 1 && text[0] == '+') {
            const json_ptr files = parse_json_text("{" + std::string(text.substr(1)) + "}", "");
            stored_files entry;
            if (!json_is_object(files) || json_object_size(files.get()) != 1)
                return std::nullopt;
            add_entries(files.get(), entry, "");
            return file_change{entry.begin()->first, std::move(entry.begin()->second)};
        }
        if (text.size() > 1 && text[0] == '-') {
            const json_ptr paths = parse_json_text("[" + std::string(text.substr(1)) + "]", "");
            const json_t *path = json_array_get(paths.get(), 0);
            if (json_array_size(paths.get()) != 1 || !json_is_string(path))
                return std::nullopt;
            return file_change{std::string(json_string_value(path), json_string_length(path)),
                               std::nullopt};
        }
    } catch (const std::exception &) { // not JSON, or not an entry
    }
    return std::nullopt;
}

void not_listed(const std::string &folder_label, const std::string &path) {
    log_line(folder_label + "/" + path + " is left out: its name is not UTF-8");
}

site_files::site_files(int state_folder, const fs::path &state, std::string name)
    : name_(std::move(name)), where_(state / "sites" / name_) {
    const unique_fd sites = ensure_folder(state_folder, "sites", (state / "sites").string());
    folder_ = ensure_folder(sites.get(), name_, label(""));
    const int folder = folder_.get();
    // What an earlier run left half received or half deleted goes first.
    std::error_code error;
    remove_tree_at(folder, "incoming", error);
    if (error)
        throw std::system_error(error, "cannot empty " + label("incoming"));
    ensure_folder(folder, "incoming", label("incoming"));
    const unique_fd stored = ensure_folder(folder, "files", label("files"));

    const std::string meta_label = label("site.json");
    if (const json_ptr meta = read_state_file(folder, "site.json", meta_label)) {
        const json_t *hits_count = json_object_get(meta.get(), "hits");
        const json_t *created = json_object_get(meta.get(), "created_at");
        const json_t *updated = json_object_get(meta.get(), "last_updated");
        if (!json_is_integer(hits_count) || json_integer_value(hits_count) < 0 ||
            !json_is_string(created) || !(json_is_null(updated) || json_is_string(updated)))
            throw std::runtime_error(meta_label +
                                     ": needs \"hits\" (a count), \"created_at\" (a text) and "
                                     "\"last_updated\" (a text or null)");
        hits = json_integer_value(hits_count);
        created_at = json_string_value(created);
        last_updated = optional_text(meta.get(), "last_updated");
    } else {
        created_at = now_text();
        save_meta();
    }

    const std::string record_label = label("files.json");
    const json_ptr record = read_state_file(folder, "files.json", record_label);
    if (record)
        files = stored_files_from(record.get(), record_label);
    journal_.emplace(folder, where_.string(), "files.json", "files.journal",
                     static_cast<mode_t>(public_file));
    const bool journal_held_changes = replay_journal();
    const bool changed = bring_up_to_date(stored.get(), files, label("files"));
    if (changed || !record || journal_held_changes)
        write_whole();
}

// Lines written before lines had checks (+ and - alone) are read as well.
// A damaged line voids the record (see journal.hpp): every stored file is
// then hashed again, which tells the whole truth. Returns whether the
// journal held anything.
bool site_files::replay_journal() {
    const std::string journal_label = label("files.journal");
    const std::string text = journal_->read();
    const ferncove_support::replay_outcome outcome = ferncove_support::replay_journal(
        text,
        [this](std::string_view line) {
            std::optional<file_change> change = file_change_from(line);
            if (change)
                apply_change(files, *change);
            return change.has_value();
        },
        true);
    if (outcome.torn_tail)
        log_line(journal_label + ": its last line is cut short, and left out");
    if (outcome.damage) {
        files.clear();
        log_line(journal_label + ": " + *outcome.damage +
                 "; the record is made again from the stored files");
    }
    return !text.empty();
}

std::string site_files::label(const char *entry) const {
    return (where_ / entry).string();
}

unique_fd site_files::open_part(const char *entry) const {
    std::error_code error;
    unique_fd part = open_folder_below(folder_.get(), entry, error);
    if (!part)
        throw std::system_error(error, label(entry) + " is not a usable folder");
    return part;
}

void site_files::save_meta() const {
    json_ptr meta = new_object();
    set(*meta, "hits", owned(json_integer(hits)));
    set(*meta, "created_at", json_text(created_at));
    set(*meta, "last_updated", optional_json(last_updated));
    replace_file_at(folder_.get(), "site.json", to_compact_text(meta.get()) + "\n", public_file,
                    label("site.json"));
}

// Once the files have changed, the request has succeeded, so a state file
// that cannot be saved is only logged (and the next start checks the
// record against the files in any case). A journal that cannot be appended
// to is left for files.json written whole, with this change or the next.
void site_files::note_change(const std::vector<file_change> &changes) {
    last_updated = now_text();
    try {
        save_meta();
    } catch (const std::exception &failure) {
        log_unrecorded(failure);
    }
    if (journal_lost_) {
        for (const file_change &change : changes)
            apply_change(files, change);
    } else {
        try {
            ferncove_support::commit(*journal_, files, changes, false);
        } catch (const std::exception &failure) {
            log_unrecorded(failure);
            journal_lost_ = true;
        }
    }
    // Written whole once the journal is as large as it, so that replaying
    // the journal at start never costs more than reading the record twice.
    if (journal_lost_ || journal_->compaction_due())
        compact();
}

// Whether files.json lacks changes that the journal holds, or lost.
void site_files::write_unwritten() {
    if (journal_->size() != 0 || journal_lost_)
        compact();
}

// Writes files.json whole from the record, then empties the journal; under
// the site's lock, or before serving. A process ended between the two finds
// the journal's changes in files.json already, which applying them again
// leaves as they are.
void site_files::compact() {
    try {
        write_whole();
    } catch (const std::exception &failure) {
        log_unrecorded(failure);
        journal_lost_ = true;
    }
}

void site_files::write_whole() {
    journal_->compact(files_json_text(files));
    journal_lost_ = false;
}

} // namespace ferncove_emulator
