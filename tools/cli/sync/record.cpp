#include "sync/record.hpp"
#include "sync/record_format.hpp"

#include "base/failure.hpp"
#include "base/file_reading.hpp"
#include "base/json_output.hpp"
#include "site_path.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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

// The record's entries as the journal's commit makes its changes: each
// under the lock, which is never held while the disk is written.
struct locked_entries {
    std::mutex &mutex;
    entry_map &entries;
};

void apply_change(locked_entries &memory, const record_change &change) {
    const std::lock_guard lock(memory.mutex);
    apply_change(memory.entries, change);
}

namespace {

[[noreturn]] void fail_with_errno(const std::string &what) {
    throw std::system_error(errno, std::generic_category(), what);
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

void sync_folder(const fs::path &folder) {
    const unique_fd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || fsync(fd.get()) != 0)
        fail_with_errno("cannot sync the folder " + folder.string());
}

std::string damaged_warning(const fs::path &file, const std::string &damage,
                            std::string_view consequence) {
    return "the record of pushed files " + file.string() + " is damaged (" + damage + "); " +
           std::string(consequence);
}

// Temporary files beside `file` that older versions left when a write
// crashed before its rename (this one writes through "FILE.partial", which
// the next fold overwrites); only the holder of the site's lock calls
// this, so none is in use.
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

record::record(fs::path folder, std::string_view api_key, const lock_waiting &waiting,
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
        open_journal();
        load();
        usable_ = !off_;
    } catch (const std::system_error &e) {
        // With the lock held, the record is removed, so that what this
        // command sends unrecorded cannot be contradicted by it later.
        std::string warning = "cannot write the record of pushed files " + file_.string() + ": " +
                              e.what() + "; every file is sent and nothing is recorded";
        std::error_code ec;
        if (!(lock_ && remove_record()) && (fs::exists(file_, ec) || fs::exists(journal_file_, ec)))
            warning += "; it cannot be removed either: push --full once it can be written";
        load_warnings_.push_back(std::move(warning));
    }
}

record::~record() {
    try {
        finish();
    } catch (...) { // a fold left undone is done by the next command
    }
}

void record::load() {
    const std::string journal = journal_->read();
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
    } catch (const read_failure &e) {
        entries_.clear();
        load_warnings_.push_back("cannot read the record of pushed files " + file_.string() + ": " +
                                 e.what() + "; every file is sent");
        journal_written_ = true;
        return;
    }
    if (journal.empty())
        return;
    if (const std::optional<std::string> damage = replay_journal(journal, entries_)) {
        entries_.clear();
        load_warnings_.push_back(
            damaged_warning(file_, *damage, "it is ignored and every file is sent"));
    }
    std::vector<std::string> warnings;
    journal_written_ = true;
    compact(warnings); // each command starts with an empty journal
    load_warnings_.insert(load_warnings_.end(), warnings.begin(), warnings.end());
}

void record::open_journal() {
    const unique_fd folder(open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        fail_with_errno("cannot open the folder " + folder_.string());
    journal_.emplace(folder.get(), folder_.string(), file_.filename().string(),
                     journal_file_.filename().string(), 0600);
}

// The record file becomes what memory holds; the journal is emptied after,
// so that a crash between the two leaves a journal that replays to the
// same entries.
void record::fold() {
    if (!journal_written_)
        return;
    // The entries are written straight from memory, under the lock that
    // guards them (the text would be as large again); the syncs and the
    // rename that follow are made with it released.
    journal_->compact([this](const ferncove_support::journal::piece_sink &put) {
        const std::lock_guard lock(mutex_);
        return write_record_text(entries_, put);
    });
    journal_written_ = false;
}

// A fold that fails leaves the journal holding what it would have
// written; but the next command would fail to fold it too, so the record
// is turned off as for any write that fails.
void record::compact(std::vector<std::string> &warnings) {
    try {
        fold();
    } catch (const std::system_error &e) {
        if (turn_off(e.code())) {
            const std::lock_guard lock(mutex_);
            std::vector<std::string> said = taken_warnings();
            warnings.insert(warnings.end(), said.begin(), said.end());
        } else {
            warnings.push_back(write_warning(e.what()));
        }
    }
}

// The record and its journal are removed, and the folder synced, so that
// no later command reads entries this one can no longer keep true; the
// lock stays, held. False when that cannot be done.
bool record::remove_record() {
    for (const fs::path &file : {file_, journal_file_}) {
        if (unlink(file.c_str()) != 0 && errno != ENOENT)
            return false;
    }
    try {
        sync_folder(folder_);
    } catch (const std::system_error &) {
        return false;
    }
    return true;
}

// After a write of the record failed: when the record can be removed, it
// is, and this command records nothing more and takes nothing on its word
// (every file it has still to judge is sent), with one warning. The
// caller holds io_mutex_. False (nothing changed) when it cannot be
// removed.
bool record::turn_off(const std::error_code &reason) {
    if (!remove_record())
        return false;
    journal_.reset();
    const std::lock_guard lock(mutex_);
    off_ = true;
    usable_ = false;
    entries_.clear();
    pending_.clear();
    journal_written_ = false;
    // The system's reason alone, whichever write failed, so that the
    // rounds of a watch say the same line (and so say it once).
    answer_warnings_.push_back("cannot update the record of pushed files " + file_.string() + ": " +
                               reason.message() +
                               "; it is removed, and the rest of this command sends every file "
                               "and records nothing");
    return true;
}

std::vector<std::string> record::finish() {
    stop_writer();
    std::vector<std::string> warnings;
    const std::lock_guard io(io_mutex_);
    std::string pending;
    {
        const std::lock_guard lock(mutex_);
        warnings = taken_warnings();
        if (!usable_)
            return warnings;
        pending = std::move(pending_);
        pending_.clear();
    }
    // Kept in the journal too, should the fold fail: what memory holds
    // includes these lines already.
    if (!pending.empty())
        append(pending, false, warnings);
    if (!off_)
        compact(warnings);
    return warnings;
}

std::string record::write_warning(const std::string &reason) const {
    return "cannot update the record of pushed files " + file_.string() + ": " + reason +
           "; a later push may send again files it could skip";
}

// Appends `text`, whole lines; with `sync`, it is on disk before this
// returns and a failure is thrown. Otherwise a failure is a warning, given
// once. The caller holds io_mutex_, which keeps the journal's lines in the
// order their changes were made.
void record::append(const std::string &text, bool sync, std::vector<std::string> &warnings) {
    if (off_)
        return;
    try {
        if (!journal_)
            throw std::system_error(EBADF, std::generic_category(), "no journal");
        journal_->append(text, sync);
        journal_written_ = true;
    } catch (const std::system_error &e) {
        if (sync)
            throw;
        // Lines of answers lost leave their entries absent, which is
        // true; but one failed write is followed by others.
        if (turn_off(e.code())) {
            const std::lock_guard lock(mutex_);
            std::vector<std::string> said = taken_warnings();
            warnings.insert(warnings.end(), said.begin(), said.end());
        } else if (!write_failed_) {
            warnings.push_back(write_warning(e.what()));
        }
        write_failed_ = true;
    }
}

// A drop or forget, written after the answers' lines not yet written (a
// set made before this change must not be replayed after it), and synced
// before this returns. `change_of` gives the change, under the lock; an
// empty one writes nothing.
std::vector<std::string>
record::commit_synced(const std::function<record_change(const entry_map &)> &change_of) {
    const std::lock_guard io(io_mutex_);
    std::vector<record_change> change;
    std::string pending;
    {
        const std::lock_guard lock(mutex_);
        if (off_)
            return taken_warnings();
        change.push_back(change_of(entries_));
        if (change.front().paths.empty())
            return taken_warnings();
        pending = std::move(pending_);
        pending_.clear();
    }
    try {
        if (!journal_)
            throw std::system_error(EBADF, std::generic_category(), "no journal");
        journal_->append(pending, false);
        locked_entries memory{mutex_, entries_};
        ferncove_support::commit(*journal_, memory, change, true);
        journal_written_ = true;
    } catch (const std::system_error &e) {
        write_failed_ = true;
        // The request may go only once no record claims what it changes.
        if (!turn_off(e.code()))
            throw failure(failure_kind::local_file,
                          "cannot update the record of pushed files " + file_.string() + ": " +
                              e.what() + ", nor remove it; the request was not sent");
    }
    const std::lock_guard lock(mutex_);
    return taken_warnings();
}

void record::write_answers() {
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
    // A long watch folds the journal in as it grows, not only at its end.
    if (!off_ && journal_ && journal_->compaction_due())
        compact(warnings);
    const std::lock_guard lock(mutex_);
    answer_warnings_.insert(answer_warnings_.end(), warnings.begin(), warnings.end());
}

// Called under mutex_ with a line of answers to write: the writer thread
// is started with the first one.
void record::queue(std::string line) {
    pending_ += line;
    journal_written_ = true;
    if (!writer_.joinable() && !stopping_)
        writer_ = std::thread([this] { write_in_background(); });
    else
        wake_.notify_one();
}

// At most about once a second, what answers recorded goes to the journal,
// so that a crash loses at most that much of it; sending threads never
// wait for the disk on its account. Lines that pile up sooner (a push
// recording the identities of thousands of files at once) go as soon as
// they reach a mebibyte, rather than be held in memory.
void record::write_in_background() {
    constexpr std::size_t pending_bound = std::size_t{1} << 20;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
        if (stopping_)
            break;
        if (wake_.wait_for(lock, std::chrono::seconds(1),
                           [this] { return stopping_ || pending_.size() >= pending_bound; }) &&
            stopping_)
            break;
        lock.unlock();
        write_answers();
        lock.lock();
    }
}

void record::stop_writer() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable() && writer_.get_id() != std::this_thread::get_id())
        writer_.join();
}

std::vector<std::string> record::taken_warnings() {
    std::vector<std::string> warnings = std::move(answer_warnings_);
    answer_warnings_.clear();
    return warnings;
}

// `look` is given the entry of `site_path` (null when there is none)
// under the lock, and takes from it what it needs there: a lookup for
// each file of a large site copies no entry it merely compares.
template <class Look> auto record::looked_up(std::string_view site_path, Look &&look) const {
    const std::lock_guard lock(mutex_);
    const auto found = entries_.find(ferncove_support::normal_site_path(site_path));
    return look(found == entries_.end() ? nullptr : &found->second);
}

std::optional<recorded_file> record::entry(std::string_view site_path) const {
    return looked_up(site_path, [](const recorded_file *found) -> std::optional<recorded_file> {
        if (found == nullptr)
            return std::nullopt;
        return *found;
    });
}

std::optional<content_digest> record::recorded(std::string_view site_path) const {
    return looked_up(site_path, [](const recorded_file *found) -> std::optional<content_digest> {
        if (found == nullptr)
            return std::nullopt;
        return found->content;
    });
}

bool record::holds(std::string_view site_path) const {
    return looked_up(site_path, [](const recorded_file *found) { return found != nullptr; });
}

std::optional<content_digest> record::digest_for(std::string_view site_path,
                                                 const file_identity &current) const {
    return looked_up(site_path, [&](const recorded_file *found) -> std::optional<content_digest> {
        // A digest not known (an older record's) stands for nothing.
        if (found == nullptr || found->local != current || found->content.sha1.empty())
            return std::nullopt;
        return found->content;
    });
}

bool record::unchanged(std::string_view site_path, const content_digest &local, bool listed) const {
    return listed && looked_up(site_path, [&](const recorded_file *found) {
               return found != nullptr && found->content == local;
           });
}

std::vector<std::string> record::drop_before_sending(const std::vector<std::string> &site_paths) {
    return commit_synced([&](const entry_map &entries) {
        record_change drop{record_change::verb::drop, {}, {}};
        for (const std::string &path : site_paths) {
            const auto found = entries.find(ferncove_support::normal_site_path(path));
            if (found != entries.end())
                drop.paths.push_back(found->first);
        }
        // Nothing recorded, nothing that could be claimed wrongly: a first
        // push writes nothing before its requests.
        return drop;
    });
}

std::vector<std::string>
record::forget_before_deleting(const std::vector<std::string> &deleted_paths) {
    return commit_synced([&](const entry_map &entries) {
        record_change forget{record_change::verb::forget, {}, {}};
        for (const std::string &deleted : deleted_paths) {
            const std::string key(ferncove_support::normal_site_path(deleted));
            const std::string folder = key + '/';
            const auto below = entries.lower_bound(folder);
            const bool any = entries.contains(key) ||
                             (below != entries.end() && below->first.starts_with(folder));
            if (!key.empty() && any)
                forget.paths.push_back(key);
        }
        return forget;
    });
}

// Called under mutex_: the sets are made in memory now, and their line
// goes to the journal with the writer's next write.
std::vector<std::string> record::set_entries(const record_change &set) {
    if (off_)
        return taken_warnings();
    // Many entries at once (the identities of a whole site) go as several
    // lines, each of a bounded size, rather than as one line as large as
    // all of them: each line replays alone, as any set does.
    constexpr std::size_t entries_per_line = 1000;
    for (std::size_t first = 0; first < set.entries.size(); first += entries_per_line) {
        const auto begin = set.entries.begin() + static_cast<std::ptrdiff_t>(first);
        const auto end =
            set.entries.begin() +
            static_cast<std::ptrdiff_t>(std::min(first + entries_per_line, set.entries.size()));
        const record_change part{record_change::verb::set, {}, {begin, end}};
        queue(ferncove_support::journal_line(part.text()));
    }
    apply_change(entries_, set);
    return taken_warnings();
}

std::vector<std::string> record::record_uploads(const std::vector<recorded_upload> &uploads) {
    record_change set{record_change::verb::set, {}, {}};
    for (const recorded_upload &upload : uploads) {
        const std::string key(ferncove_support::normal_site_path(upload.site_path));
        if (recordable(key, upload.content))
            set.entries.emplace_back(
                key, recorded_file{upload.content, recordable_local(upload.local, upload.content)});
    }
    const std::lock_guard lock(mutex_);
    return set_entries(set);
}

std::vector<std::string> record::record_identities(const std::vector<recorded_upload> &files) {
    const std::lock_guard lock(mutex_);
    record_change set{record_change::verb::set, {}, {}};
    for (const recorded_upload &file : files) {
        const auto found = entries_.find(ferncove_support::normal_site_path(file.site_path));
        if (found != entries_.end() && found->second.content == file.content)
            set.entries.emplace_back(
                found->first,
                recorded_file{file.content, recordable_local(file.local, file.content)});
    }
    return set_entries(set);
}

} // namespace ferncove_cli
