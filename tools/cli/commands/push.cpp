#include "commands/commands.hpp"

#include "base/failure.hpp"
#include "base/json_output.hpp"
#include "base/numbers.hpp"
#include "base/terminal_text.hpp"
#include "commands/shared.hpp"
#include "sync/deletions.hpp"
#include "sync/hash_and_send.hpp"
#include "sync/plan.hpp"
#include "sync/prepared_request.hpp"
#include "sync/refused_files.hpp"
#include "sync/report.hpp"
#include "sync/request_planner.hpp"
#include "sync/send.hpp"

#include <malloc.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <ostream>
#include <set>
#include <string_view>
#include <thread>

namespace ferncove_cli {

namespace {

cached_file_test cached_files(const record *rec) {
    if (rec == nullptr)
        return {};
    return [rec](std::string_view path) { return rec->entry(path).has_value(); };
}

// A file left unchanged is recorded as the site holds it, so that the next
// push does not read it again: with its identity when that has settled and
// the record held its content already (a file written anew with the same
// bytes, by a site generator or a checkout, would otherwise be read on
// every push until its content changed); and whole when the listing gave
// its SHA-1, which is the site's own answer, as an upload's is (a fresh
// machine's first push learns the site this way).
void record_unchanged(session &s, record *rec,
                      const std::vector<std::unique_ptr<const hashed_file>> &files,
                      const listed_paths &listed) {
    if (rec == nullptr)
        return;
    std::vector<recorded_upload> settled;
    std::vector<recorded_upload> seen_on_site;
    for (const std::unique_ptr<const hashed_file> &hashed : files) {
        // Left out, or its digest and identity are the record's already.
        if (!hashed || hashed->from_record)
            continue;
        const hashed_file &file = *hashed;
        const std::string &name = file.file.remote_name;
        const std::optional<recorded_file> entry = rec->entry(name);
        const std::optional<file_identity> identity = file.settled ? file.identity : std::nullopt;
        if (judged_by_site(file.content, listed.find(name)) == true) {
            if (!entry || entry->content != file.content || (identity && entry->local != identity))
                seen_on_site.push_back({name, file.content, identity});
        } else if (identity && entry && entry->content == file.content &&
                   entry->local != identity) {
            settled.push_back({name, file.content, identity});
        }
    }
    for (const std::string &warning : rec->record_uploads(seen_on_site))
        notice_err(s, warning);
    for (const std::string &warning : rec->record_identities(settled))
        notice_err(s, warning);
}

// What a push has found before it plans: the record, the folder walked and
// the listing, which runs beside them on its own thread.
struct push_start {
    std::string key;
    std::unique_ptr<record> rec;
    folder_contents folder;
    std::vector<ferncove::internal::listed_entry> site;
    std::vector<std::optional<std::string>> site_paths; // the listing's
    std::exception_ptr listing_failed;
    std::jthread listing; // last: it ends before what it fills goes

    void start_listing(session &s) {
        if (listing.joinable())
            return;
        listing = std::jthread([this, &s] {
            try {
                site = list_site_entries(s, key, std::nullopt);
                site_paths = paths_of_listing(site);
            } catch (...) {
                listing_failed = std::current_exception();
            }
        });
    }
    void wait_for_listing() {
        if (listing.joinable())
            listing.join();
    }
    // Once the plan and the pipeline hold what they need of it: a large
    // site's listing is not kept through the whole push.
    void forget_listing() {
        std::vector<ferncove::internal::listed_entry>().swap(site);
        std::vector<std::optional<std::string>>().swap(site_paths);
        // Read on its own thread, the listing's blocks were that thread's
        // arena, which no later block of the push reuses: their pages go
        // back now rather than staying in the push's footprint.
        malloc_trim(0);
    }
};

// The files to send in the order the real run queues them (see
// hash_and_send): first, in the order to send, those whose content neither
// the record nor the listing can vouch for, as they go whatever they hold;
// then the other files found changed, in the order they are hashed (those
// the record does not know, in the order to send, then those it knows, in
// the order walked: the order their hashing ends, with one job); then
// every page, in the order to send.
std::vector<local_file> as_the_push_queues_them(const push_plan &plan, const record *rec, bool full,
                                                const listed_paths &site) {
    const auto content_known = [&](const local_file &file) {
        return rec != nullptr && !full && rec->holds(file.remote_name);
    };
    const auto sent_whatever_it_holds = [&](const local_file &file) {
        const listed_file *listed = site.find(file.remote_name);
        return full || listed == nullptr || !listed->sha1;
    };
    std::set<std::string_view> to_send;
    for (const hashed_file &file : plan.to_send)
        to_send.insert(file.file.remote_name);
    std::vector<local_file> unknown;
    std::vector<local_file> known;
    std::vector<local_file> pages;
    for (const local_file &file : plan.folder.files) {
        if (!to_send.contains(file.remote_name))
            continue;
        if (is_page(file.remote_name))
            pages.push_back(file);
        else
            (content_known(file) ? known : unknown).push_back(file);
    }
    in_sending_order(unknown);
    in_sending_order(pages);
    std::vector<local_file> queue;
    std::copy_if(unknown.begin(), unknown.end(), std::back_inserter(queue), sent_whatever_it_holds);
    std::copy_if(unknown.begin(), unknown.end(), std::back_inserter(queue),
                 [&](const local_file &file) { return !sent_whatever_it_holds(file); });
    queue.insert(queue.end(), known.begin(), known.end());
    queue.insert(queue.end(), pages.begin(), pages.end());
    return queue;
}

// Where the real run may part from the plan: once a request large enough
// to measure the link has gone, the next ones are sized to the rate it
// measured. Told when such a request is followed by one of several files,
// which a slower link could split: requests too small to measure go as
// planned on any link, and one file cannot be split.
void tell_planned_link(session &s, const push_options &options, std::size_t jobs,
                       const std::vector<std::vector<local_file>> &requests) {
    if (s.options.json || s.options.output == verbosity::quiet)
        return;
    const auto measuring =
        std::find_if(requests.begin(), requests.end(), [](const std::vector<local_file> &r) {
            return total_bytes(r) >= rate_sample_bytes;
        });
    if (measuring == requests.end() ||
        std::none_of(measuring + 1, requests.end(),
                     [](const std::vector<local_file> &r) { return r.size() > 1; }))
        return;
    const double rate = planned_link_rate(options.limits, options.timing, jobs);
    write_line(s.out, "the requests after the first are sized for a link of " +
                          human_bytes(static_cast<std::uintmax_t>(rate)) +
                          "/s or more; on a slower one, as measured on the way, they are "
                          "smaller and more, and one that reaches the time limit is split");
}

// The dry run hashes every file, then plans and reports what the real run
// would do, ending with its status. Its requests are those the real run
// makes from the same state, by the same planner.
void plan_dry_run(session &s, const push_options &options, push_start &start, hash_source &source,
                  std::size_t jobs) {
    std::vector<hashed_file> hashed =
        hash_files(start.folder.files, jobs, cached_digests(start.rec.get(), options.full),
                   wall_clock_ns, source);
    start.wait_for_listing();
    // A failure to read a file is told before the listing's.
    if (start.listing_failed)
        std::rethrow_exception(start.listing_failed);
    const record *rec = start.rec.get();
    push_plan plan = plan_push_from_listing(std::move(start.folder), std::move(hashed), start.site,
                                            unchanged_by(rec, options.full), options.delete_missing,
                                            options.walk, cached_files(rec));
    const std::vector<std::vector<local_file>> requests = planned_requests(
        as_the_push_queues_them(plan, rec, options.full, listed_paths(start.site, plan.stale)),
        options.limits, options.timing, jobs);
    report_plan(s, plan, requests);
    tell_planned_link(s, options, jobs, requests);
    if (!options.delete_missing)
        refuse_stale_paths(plan.stale);
    check_delete_cap(deletion_count(plan), options.max_delete);
    plan.to_send = still_openable(std::move(plan.to_send), source.open, plan.folder.skipped);
    if (s.options.json)
        s.out << dump(*s.plan);
}

// With --watch, the deletions after the uploads that pass --max-delete are
// held back rather than failing the round: the uploads go on.
void hold_deletions_over_cap(session &s, const push_options &options, push_plan &plan) {
    if (!options.hold_deletions_over_cap || deletion_count(plan) <= options.max_delete)
        return;
    s.done.deletions_held = plan.deletions.size();
    plan.deletions.clear();
}

void refuse_deleting_from_a_folder_left(const push_options &options,
                                        const std::vector<std::string> &deletions) {
    if (deletions.empty() || !options.folder_left)
        return;
    if (const std::optional<std::string> why = options.folder_left())
        throw failure(failure_kind::local_file, *why + "; nothing was deleted");
}

// The real run: the files are hashed while the site is listed and while
// they are sent; what needs no file's content is planned and checked
// before anything is sent.
void push_folder(session &s, const push_options &options, push_start &start, hash_source &source,
                 std::size_t jobs) {
    record *rec = start.rec.get();
    hash_and_send pipeline(s, start.key, start.folder.files, rec, options.full,
                           {options.limits, jobs, rec, options.timing, source.open}, source, jobs);
    start.wait_for_listing();
    push_plan plan;
    try {
        if (start.listing_failed)
            std::rethrow_exception(start.listing_failed);
        plan = plan_without_contents(start.folder, start.site_paths, options.delete_missing,
                                     options.walk, cached_files(rec));
        // Refused before anything is sent, so that a refusal changes nothing.
        if (!options.delete_missing)
            refuse_stale_paths(plan.stale);
        hold_deletions_over_cap(s, options, plan);
        check_delete_cap(deletion_count(plan), options.max_delete);
    } catch (...) {
        // A failure to read a file is told first: it is the folder's to mend
        // whatever the site holds.
        if (const std::exception_ptr unreadable = pipeline.wait_for_hashing())
            std::rethrow_exception(unreadable);
        throw;
    }
    // What the pipeline keeps of the listing takes its texts, and the rest
    // of it goes before the sending starts; its paths alone served the plan.
    std::vector<std::optional<std::string>>().swap(start.site_paths);
    listed_paths listed(std::move(start.site), plan.stale);
    start.forget_listing();
    pipeline.know_listing(std::move(listed));
    // The listing changes nothing, so it does not count as work done: a
    // failure before the first upload or deletion that succeeds says only
    // what failed.
    plan_uploads(s);
    plan_deletions(s, deletion_count(plan));
    s.done.left_out = left_out_entries(start.folder);
    report_left_out(s, s.done.left_out);
    const auto hashing_ended = [&] {
        pipeline.wait_for_hashing();
        s.done.unchanged = pipeline.unchanged();
    };
    try {
        // A stale path goes first: the upload could not store what replaces it.
        refuse_deleting_from_a_folder_left(options, plan.stale_deletions);
        send_deletions(s, start.key, plan.stale_deletions, {options.limits.max_bytes, jobs, rec});
        pipeline.send();
    } catch (...) {
        hashing_ended();
        throw;
    }
    hashing_ended();
    report_unchanged(s, s.done.unchanged);
    if (!pipeline.skipped().empty()) {
        report_left_out(s, pipeline.skipped());
        start.folder.skipped.insert(start.folder.skipped.end(), pipeline.skipped().begin(),
                                    pipeline.skipped().end());
        s.done.left_out = left_out_entries(start.folder);
    }
    if (!options.full && pipeline.listing() != nullptr)
        record_unchanged(s, rec, pipeline.hashed(), *pipeline.listing());
    refuse_deleting_from_a_folder_left(options, plan.deletions);
    send_deletions(s, start.key, plan.deletions, {options.limits.max_bytes, jobs, rec});
    finish_record(s, rec);
    require_none_refused(s.done);
    report_sent(s);
}

} // namespace

void run_push(session &s, const push_options &options) {
    s.json_failure = options.dry_run ? json_on_failure::plan : json_on_failure::work_done;
    s.done.unchanged_counted = true;
    const folder_files below = options.open_folder >= 0
                                   ? folder_files(options.folder, options.open_folder)
                                   : folder_files(options.folder);
    walk_options walk = options.walk;
    // Read from the folder opened, as everything below it is.
    walk.rules = ignore_rules::for_folder(below.descriptor(), below.path(), options.excludes);
    const std::size_t jobs = std::clamp<std::size_t>(options.jobs, 1, most_jobs);
    push_start start;
    const api_key key = key_read_for(s);
    start.key = key.key;
    // The listing is asked for once the site's lock is held, and runs while
    // the record is read, the folder walked and the files hashed: a push to
    // this site from elsewhere on this machine has finished by then, so the
    // listing shows what it did. A failure to read the record, the folder or
    // a file is told first, as nothing would be sent whatever the listing
    // said.
    start.rec = record_for(s, start.key, [&] { start.start_listing(s); });
    start.start_listing(s); // when there is no record, or its lock could not be taken
    // Once the record has made the state folder, so that it is known by
    // its identity wherever it lies.
    const never_sent guard = never_sent_for(s, key);
    walk.guard = &guard;
    start.folder = walk_folder(below, walk);

    hash_source source;
    source.open = never_sending(opener_below(below), guard);
    source.check_stop = hashing_stop_check(s);
    source.skipped = &start.folder.skipped;
    push_options chosen = options;
    chosen.walk = walk;
    if (options.dry_run)
        plan_dry_run(s, chosen, start, source, jobs);
    else
        push_folder(s, chosen, start, source, jobs);
}

} // namespace ferncove_cli
