#include "commands.hpp"

#include "commands/shared.hpp"
#include "failure.hpp"
#include "json_output.hpp"
#include "prepared_request.hpp"
#include "push/hash_and_send.hpp"
#include "push/plan.hpp"
#include "push/report.hpp"
#include "push/send.hpp"

#include <algorithm>
#include <exception>
#include <ostream>
#include <thread>

namespace ferncove_cli {

namespace {

cached_file_test cached_files(const push_cache *cache) {
    if (cache == nullptr)
        return {};
    return [cache](std::string_view path) { return cache->entry(path).has_value(); };
}

// A file that was read and found with the content recorded for it gets
// its identity recorded, so that the next push does not read it again: a
// file written anew with the same bytes (by a site generator, a checkout)
// would otherwise be read on every push until its content changed.
void cache_settled_identities(session &s, push_cache *cache,
                              const std::vector<hashed_file> &files) {
    if (cache == nullptr)
        return;
    std::vector<cached_upload> settled;
    for (const hashed_file &file : files) {
        if (!file.settled || !file.identity)
            continue;
        const std::optional<cached_file> entry = cache->entry(file.file.remote_name);
        if (entry && entry->content == file.content && entry->local != file.identity)
            settled.push_back({file.file.remote_name, file.content, file.identity});
    }
    if (settled.empty())
        return;
    for (const std::string &warning : cache->cache_identities(settled))
        notice_err(s, warning);
}

// What a push has found before it plans: the cache, the folder walked and
// the listing, which runs beside them on its own thread.
struct push_start {
    std::string key;
    std::unique_ptr<push_cache> cache;
    folder_contents folder;
    std::vector<std::optional<std::string>> site_paths;
    std::exception_ptr listing_failed;
    std::jthread listing; // last: it ends before what it fills goes

    void start_listing(session &s) {
        if (listing.joinable())
            return;
        listing = std::jthread([this, &s] {
            try {
                site_paths = list_site(s, key, std::nullopt);
            } catch (...) {
                listing_failed = std::current_exception();
            }
        });
    }
    void wait_for_listing() {
        if (listing.joinable())
            listing.join();
    }
};

// The dry run hashes every file, then plans and reports what the real run
// would do, ending with its status.
void plan_dry_run(session &s, const push_options &options, push_start &start, hash_source &source,
                  std::size_t jobs) {
    std::vector<hashed_file> hashed =
        hash_files(start.folder.files, jobs, cached_digests(start.cache.get(), options.full),
                   wall_clock_ns, source);
    start.wait_for_listing();
    // A failure to read a file is told before the listing's.
    if (start.listing_failed)
        std::rethrow_exception(start.listing_failed);
    const push_cache *cache = start.cache.get();
    push_plan plan = plan_push(std::move(start.folder), std::move(hashed), start.site_paths,
                               unchanged_by(cache, options.full), options.delete_missing,
                               options.walk, cached_files(cache));
    report_plan(s, plan, make_batches(files_of(plan.to_send), options.limits));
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
    push_cache *cache = start.cache.get();
    hash_and_send pipeline(s, start.key, start.folder.files, cache, options.full,
                           {options.limits, jobs, cache, options.timing, source.open}, source,
                           jobs);
    start.wait_for_listing();
    push_plan plan;
    try {
        if (start.listing_failed)
            std::rethrow_exception(start.listing_failed);
        plan = plan_without_contents(start.folder, start.site_paths, options.delete_missing,
                                     options.walk, cached_files(cache));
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
    pipeline.know_listing(listed_paths(start.site_paths, plan.stale));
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
        send_deletions(s, start.key, plan.stale_deletions, options.limits.max_files, cache);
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
    if (!options.full)
        cache_settled_identities(s, cache, pipeline.hashed());
    refuse_deleting_from_a_folder_left(options, plan.deletions);
    send_deletions(s, start.key, plan.deletions, options.limits.max_files, cache);
    finish_cache(s, cache);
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
    // the cache is read, the folder walked and the files hashed: a push to
    // this site from elsewhere on this machine has finished by then, so the
    // listing shows what it did. A failure to read the cache, the folder or
    // a file is told first, as nothing would be sent whatever the listing
    // said.
    start.cache = cache_for(s, start.key, [&] { start.start_listing(s); });
    start.start_listing(s); // when there is no cache, or its lock could not be taken
    // Once the cache has made the state folder, so that it is known by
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
