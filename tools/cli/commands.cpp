#include "commands.hpp"

#include "api_key.hpp"
#include "failure.hpp"
#include "json_output.hpp"
#include "prepared_request.hpp"
#include "printed_records.hpp"
#include "push_report.hpp"
#include "push_send.hpp"
#include "service_verdict.hpp"
#include "terminal_text.hpp"

#include <ferncove.hpp>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <system_error>
#include <thread>

namespace ferncove_cli {

namespace {

std::string api_key_for(session &s) {
    api_key read = read_api_key(s.options.key_file, std::getenv(key_variable));
    if (read.warning)
        notice(s, *read.warning);
    return std::move(read.key);
}

std::vector<std::optional<std::string>> as_optional(const std::vector<std::string> &names) {
    return {names.begin(), names.end()};
}

// ---------------------------------------------------------------------------
// Checks made before anything is sent

void require_sendable(const std::vector<ferncove::upload_item> &items) {
    for (const ferncove::upload_item &item : items) {
        if (const auto reason = unsendable_name_reason(item.dest_name))
            throw failure(failure_kind::local_file, "cannot upload as " + shown(item.dest_name) +
                                                        ": " + *reason + "; nothing was sent");
    }
}

std::vector<local_file> files_for(const std::vector<ferncove::upload_item> &items) {
    std::vector<local_file> files;
    files.reserve(items.size());
    for (const ferncove::upload_item &item : items)
        files.push_back({item.local_path, item.dest_name, 0});
    return files;
}

std::vector<local_file> files_of(const std::vector<hashed_file> &files) {
    std::vector<local_file> plain;
    plain.reserve(files.size());
    for (const hashed_file &file : files)
        plain.push_back(file.file);
    return plain;
}

bool exists(const std::string &path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

} // namespace

void say(session &s, const std::string &line) {
    static std::mutex one_line_at_a_time;
    const std::lock_guard lock(one_line_at_a_time);
    write_line(s.err, "ferncove: " + line);
}

namespace {

[[noreturn]] void throw_stopped(int signal, const std::string &what_then) {
    const bool interrupt = signal == SIGINT;
    throw failure(interrupt ? failure_kind::interrupted : failure_kind::terminated,
                  std::string("stopped by ") + (interrupt ? "SIGINT" : "SIGTERM") + what_then);
}

// Hashing a large folder takes a while, and has sent nothing yet.
std::function<void()> hashing_stop_check(session &s) {
    return [&s] {
        if (const int signal = s.hashing_stop_signal())
            throw_stopped(signal, " while the files were hashed; nothing was sent");
    };
}

} // namespace

// A stop signal ends the command before its next request; the one in
// progress has run to its end, so what it did is known.
void stop_if_signalled(session &s) {
    if (const int signal = s.stop_signal())
        throw_stopped(signal, "; no further request was started");
}

namespace {

json_ptr failure_json(session &s, failure_kind kind, const std::string &message) {
    json_ptr object;
    switch (s.json_failure) {
    case json_on_failure::error_alone:
        object = new_object();
        break;
    case json_on_failure::work_done:
        object = work_json(s.done);
        break;
    case json_on_failure::plan:
        object = s.plan ? std::move(s.plan) : plan_json();
        break;
    }
    set(*object, "error", error_json(exit_status(kind), message));
    return object;
}

// "1 s", "1500 ms".
std::string pause_text(std::chrono::milliseconds pause) {
    if (pause.count() % 1000 == 0)
        return std::to_string(pause.count() / 1000) + " s";
    return std::to_string(pause.count()) + " ms";
}

} // namespace

std::string retry_line(const retry_telling &telling, const ferncove::error &cause, int retry,
                       int retries, std::chrono::milliseconds pause) {
    std::string line = telling.request ? telling.request() : std::string();
    if (!line.empty())
        line += ": ";
    line += telling.text ? telling.text(cause) : describe(cause);
    line += "; retry " + std::to_string(retry) + " of " + std::to_string(retries) + " in " +
            pause_text(pause);
    return line;
}

void explain_transfer_failure(session &s, const std::string &key, const std::string &refusal,
                              bool request_sent_key) {
    stop_if_signalled(s);
    std::string answer;
    try {
        answer = ferncove::upload(key, {});
    } catch (const ferncove::error &e) {
        if (e.meaning() == ferncove::result::resources)
            throw;
        return;
    }
    const verdict v = read_verdict(answer);
    if (v.kind == verdict_kind::refused && v.error_type == key_refusal_type)
        throw failure(failure_kind::missing_key,
                      request_sent_key ? key_refused_line : refusal + ", and " + key_refused_line);
    throw failure(failure_kind::refused, refusal);
}

int report_failure(session &s, failure_kind kind, const std::string &message) {
    say(s, message);
    const work_done &done = s.done;
    const bool stopped = kind == failure_kind::interrupted || kind == failure_kind::terminated;
    const bool sends = done.uploads_planned || done.deletions_planned;
    if (sends && (done.requests_succeeded != 0 || stopped))
        say(s, summary_line(done, stopped));
    if (s.options.json)
        s.out << dump(*failure_json(s, kind, message));
    return exit_status(kind);
}

int run_reported(session &s, const std::function<void(session &)> &command) {
    try {
        command(s);
        s.out.flush();
        if (!s.out)
            return report_failure(s, failure_kind::local_file, "cannot write the output");
        return 0;
    } catch (const failure &e) {
        return report_failure(s, e.kind(), e.what());
    } catch (const ferncove::error &e) {
        return report_failure(s, kind_of(e), describe(e));
    }
}

namespace {

// Site information is asked for without a key; only a key at hand lets
// the diagnostic upload tell an unknown site from an outage.
constexpr const char *info_undiagnosed =
    "info failed: the service could not be reached or refused the request (an unknown site is "
    "refused this way; with an API key at hand the tool tells which)";

// The key, when one is given: info does not need one, so a missing or
// unreadable key only means that none is at hand.
std::optional<std::string> key_at_hand(session &s) {
    try {
        return api_key_for(s);
    } catch (const failure &) {
        return std::nullopt;
    }
}

ferncove::site_info fetch_info(session &s, const std::string &site) {
    std::optional<std::optional<std::string>> key; // looked for at the first failure in transfer
    const auto undiagnosed = [&key](const ferncove::error &e) {
        return e.code() == FERNCOVE_ERR_TRANSFER && key && !*key;
    };
    retry_telling telling;
    telling.text = [&](const ferncove::error &e) {
        return undiagnosed(e) ? std::string(info_undiagnosed) : describe(e);
    };
    try {
        return retried(
            s,
            [&] {
                try {
                    return ferncove::info(site);
                } catch (const ferncove::error &e) {
                    if (e.code() != FERNCOVE_ERR_TRANSFER)
                        throw;
                    if (!key)
                        key = key_at_hand(s);
                    if (*key)
                        explain_transfer_failure(s, **key, "no site named " + shown(site), false);
                    throw;
                }
            },
            telling);
    } catch (const ferncove::error &e) {
        if (undiagnosed(e))
            throw failure(failure_kind::request_failed, info_undiagnosed);
        throw;
    }
}

// The line for a list or delete the service refused: it gives no reason.
std::string refused_line(const char *what) {
    return std::string(what) + " failed: the service refused the request";
}

// The site's paths, or those below `dir`.
std::vector<std::optional<std::string>> list_site(session &s, const std::string &key,
                                                  const std::optional<std::string> &dir) {
    const std::optional<std::string_view> path =
        dir ? std::optional<std::string_view>(*dir) : std::nullopt;
    return retried_unless_refused(s, key, refused_line("list"),
                                  [&] { return ferncove::list(key, path); });
}

} // namespace

void run_info(session &s, const std::optional<std::string> &site) {
    if (!site)
        throw failure(failure_kind::usage,
                      "info needs a SITE: site information is asked for without a key, so the "
                      "service cannot tell which site is meant");
    const ferncove::site_info info = fetch_info(s, *site);
    if (s.options.json) {
        s.out << info_json(info);
        return;
    }
    for (const std::string &line : info_plain(info))
        write_line(s.out, line);
}

void run_list(session &s, const std::optional<std::string> &dir) {
    const std::string key = api_key_for(s);
    const auto paths = list_site(s, key, dir);
    if (s.options.json) {
        s.out << paths_json(paths);
        return;
    }
    const std::vector<std::string> lines = paths_plain(paths);
    // The service answers a folder it does not hold with an empty list.
    if (lines.empty())
        notice(s, dir ? "no files under " + shown(*dir) : std::string("no files on your site"));
    for (const std::string &line : lines)
        write_line(s.out, line);
}

namespace {

void plan_uploads(session &s, std::size_t files, std::uintmax_t bytes) {
    s.done.uploads_planned = true;
    s.done.files_total = files;
    s.done.bytes_total = bytes;
}

void plan_deletions(session &s, std::size_t count) {
    s.done.deletions_planned = true;
    s.done.deletions_total = count;
}

// Upload's files, each opened once as named: it is hashed from that
// descriptor and sent from it, so that the bytes sent are the bytes
// hashed. Throws failure (local_file) naming the first that cannot be read.
std::vector<unique_fd> open_each(const std::vector<local_file> &files) {
    std::vector<unique_fd> open;
    open.reserve(files.size());
    for (const local_file &file : files) {
        try {
            open.push_back(open_regular_file(file.local_path));
        } catch (const read_failure &e) {
            throw unreadable_file(file, e);
        }
    }
    return open;
}

// A copy of the descriptor already open: the same open file.
file_opener held_open(const std::vector<unique_fd> &open) {
    return [&open](std::size_t index, const local_file &) {
        unique_fd copy(fcntl(open.at(index).get(), F_DUPFD_CLOEXEC, 0));
        if (!copy)
            throw read_failure(std::strerror(errno));
        return opened_file{std::move(copy)};
    };
}

// The record of what was pushed with this key, held for this command
// alone: another command with the same key waits until it is done. None
// (with a warning) when there is no state folder or the record cannot be
// written there: then everything is sent and nothing is recorded.
std::unique_ptr<push_record> record_for(session &s, const std::string &key,
                                        const std::function<void()> &locked = {}) {
    if (!s.state_folder) {
        notice(s, "no state folder (neither $XDG_STATE_HOME nor $HOME is set to an absolute "
                  "path): every file is sent, and nothing is recorded");
        return nullptr;
    }
    const lock_waiting waiting = [&s](bool first) {
        if (first)
            notice(s, "waiting for another push to this site to finish");
        stop_if_signalled(s);
    };
    auto record = std::make_unique<push_record>(*s.state_folder, key, waiting, locked);
    for (const std::string &warning : record->load_warnings())
        notice(s, warning);
    if (!record->usable())
        return nullptr;
    return record;
}

void finish_record(session &s, push_record *record) {
    if (record == nullptr)
        return;
    for (const std::string &warning : record->finish())
        notice(s, warning);
}

} // namespace

void run_upload(session &s, const upload_options &options) {
    s.json_failure = json_on_failure::work_done;
    const std::vector<ferncove::upload_item> items =
        upload_items_for(options.arguments, options.to_dir, exists);
    require_sendable(items);
    const std::vector<local_file> files = files_for(items);
    const std::vector<unique_fd> open = open_each(files);
    const std::string key = api_key_for(s);
    const std::unique_ptr<push_record> record = record_for(s, key);
    hash_source source;
    source.open = held_open(open);
    source.check_stop = hashing_stop_check(s);
    std::vector<hashed_file> hashed = hash_files(files, 1, {}, wall_clock_ns, source);
    // What was sent is recorded by its content alone: the files uploaded
    // are not the pushed folder's.
    for (hashed_file &file : hashed)
        file.settled = false;
    plan_uploads(s, hashed.size(), total_bytes(files_of(hashed)));
    send_options send{options.limits, 1, record.get(), {}};
    send.open = source.open;
    send_uploads(s, key, hashed, send);
    finish_record(s, record.get());
    report_sent(s);
}

namespace {

// "a.html is", "a.html and b.html are", then "and 3 more" past the first
// few names.
std::string names_are(const std::vector<std::string> &names) {
    constexpr std::size_t most_named = 5;
    const std::size_t named = std::min(names.size(), most_named);
    std::string text;
    for (std::size_t i = 0; i < named; ++i) {
        if (i != 0)
            text += i + 1 == named && named == names.size() ? " and " : ", ";
        text += shown(names[i]);
    }
    if (named < names.size())
        text += " and " + std::to_string(names.size() - named) + " more";
    return text + (names.size() == 1 ? " is" : " are");
}

// The service refuses a deletion naming a path it does not hold, and
// deletes nothing then, but its reason never reaches the tool: the
// listing names those paths first.
void refuse_names_not_held(const std::vector<std::string> &names,
                           const std::vector<std::optional<std::string>> &site_paths) {
    const std::vector<std::string> missing = names_not_held(names, site_paths);
    if (!missing.empty())
        throw failure(failure_kind::refused,
                      names_are(missing) + " not on your site; nothing was deleted");
}

} // namespace

void run_delete(session &s, const std::vector<std::string> &paths) {
    s.json_failure = json_on_failure::work_done;
    const std::string key = api_key_for(s);
    const std::unique_ptr<push_record> record = record_for(s, key);
    refuse_names_not_held(paths, list_site(s, key, std::nullopt));
    plan_deletions(s, paths.size());
    send_deletions(s, key, paths, batch_limits{}.max_files, record.get());
    finish_record(s, record.get());
    if (s.options.json) {
        s.out << paths_json(as_optional(paths));
        return;
    }
    if (s.options.output != verbosity::quiet)
        write_line(s.out, "deleted " + counted(paths.size(), "path"));
}

namespace {

recorded_file_test recorded_files(const push_record *record) {
    if (record == nullptr)
        return {};
    return [record](std::string_view path) { return record->entry(path).has_value(); };
}

unchanged_test unchanged_by(const push_record *record, bool full) {
    if (record == nullptr || full)
        return [](std::string_view, const content_digest &, bool) { return false; };
    return [record](std::string_view path, const content_digest &content, bool listed) {
        return record->unchanged(path, content, listed);
    };
}

// A file whose identity is the one recorded is not read again, unless
// --full asks for every file to be read.
recorded_digest_lookup recorded_digests(const push_record *record, bool full) {
    if (record == nullptr || full)
        return {};
    return [record](std::string_view path, const file_identity &current) {
        return record->digest_for(path, current);
    };
}

// A file that was read and found with the content recorded for it gets
// its identity recorded, so that the next push does not read it again: a
// file written anew with the same bytes (by a site generator, a checkout)
// would otherwise be read on every push until its content changed.
void record_settled_identities(session &s, push_record *record,
                               const std::vector<hashed_file> &files) {
    if (record == nullptr)
        return;
    std::vector<recorded_upload> settled;
    for (const hashed_file &file : files) {
        if (!file.settled || !file.identity)
            continue;
        const std::optional<recorded_file> entry = record->entry(file.file.remote_name);
        if (entry && entry->content == file.content && entry->local != file.identity)
            settled.push_back({file.file.remote_name, file.content, file.identity});
    }
    if (settled.empty())
        return;
    for (const std::string &warning : record->record_identities(settled))
        notice(s, warning);
}

} // namespace

void run_push(session &s, const push_options &options) {
    s.json_failure = options.dry_run ? json_on_failure::plan : json_on_failure::work_done;
    s.done.unchanged_counted = true;
    walk_options walk = options.walk;
    walk.rules = ignore_rules::for_folder(options.folder, options.excludes);
    const folder_files below(options.folder);
    const std::size_t jobs = std::clamp<std::size_t>(options.jobs, 1, most_jobs);
    const std::string key = api_key_for(s);
    // The listing is asked for once the site's lock is held, and runs while
    // the record is read, the folder walked and the files hashed: a push to
    // this site from elsewhere on this machine has finished by then, so the
    // listing shows what it did. A failure to read the record, the folder
    // or a file is told first, as nothing would be sent whatever the
    // listing said.
    std::vector<std::optional<std::string>> site_paths;
    std::exception_ptr listing_failed;
    std::jthread listing;
    const auto start_listing = [&] {
        if (listing.joinable())
            return;
        listing = std::jthread([&] {
            try {
                site_paths = list_site(s, key, std::nullopt);
            } catch (...) {
                listing_failed = std::current_exception();
            }
        });
    };
    const std::unique_ptr<push_record> record = record_for(s, key, start_listing);
    start_listing(); // when there is no record, or its lock could not be taken

    // walk, beside the listing
    folder_contents folder = walk_folder(below, walk);
    hash_source source;
    source.open = opener_below(below);
    source.check_stop = hashing_stop_check(s);
    source.skipped = &folder.skipped;
    std::vector<hashed_file> hashed = hash_files(
        folder.files, jobs, recorded_digests(record.get(), options.full), wall_clock_ns, source);
    listing.join();

    // plan: the listing and the record tell what the site already holds
    // A dry run sends nothing, so a failure of one has nothing to report;
    // a real run reports what it did from the listing on.
    if (!options.dry_run) {
        plan_uploads(s, hashed.size(), 0);
        plan_deletions(s, 0);
    }
    // The listing changes nothing, so it does not count as work done: a
    // refusal or failure before the first upload or deletion that succeeds
    // says only what failed.
    if (listing_failed)
        std::rethrow_exception(listing_failed);
    if (!options.dry_run && !options.full)
        record_settled_identities(s, record.get(), hashed);
    push_plan plan = plan_push(std::move(folder), std::move(hashed), site_paths,
                               unchanged_by(record.get(), options.full), options.delete_missing,
                               walk, recorded_files(record.get()));
    if (options.dry_run)
        report_plan(s, plan, make_batches(files_of(plan.to_send), options.limits));

    // Refused before anything is sent, so that a refusal changes nothing;
    // a dry run ends with the status the real run would.
    if (!options.delete_missing)
        refuse_stale_paths(plan.stale);
    check_delete_cap(deletion_count(plan), options.max_delete);
    plan.to_send = still_openable(std::move(plan.to_send), source.open, plan.folder.skipped);
    if (options.dry_run) {
        if (s.options.json)
            s.out << dump(*s.plan);
        return;
    }
    const std::vector<local_file> sending = files_of(plan.to_send);

    // send
    plan_uploads(s, sending.size(), total_bytes(sending));
    plan_deletions(s, deletion_count(plan));
    s.done.unchanged = plan.unchanged;
    s.done.left_out = left_out_entries(plan.folder);
    report_left_out(s, s.done.left_out);
    report_unchanged(s, plan.unchanged);
    // A stale path goes first: the upload could not store what replaces it.
    send_deletions(s, key, plan.stale_deletions, options.limits.max_files, record.get());
    send_uploads(s, key, plan.to_send,
                 {options.limits, jobs, record.get(), options.timing, source.open});
    send_deletions(s, key, plan.deletions, options.limits.max_files, record.get());
    finish_record(s, record.get());

    // report
    report_sent(s);
}

} // namespace ferncove_cli
