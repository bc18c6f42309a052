#include "commands.hpp"

#include "commands/shared.hpp"
#include "json_output.hpp"
#include "prepared_request.hpp"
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

unchanged_test unchanged_by(const push_cache *cache, bool full) {
    if (cache == nullptr || full)
        return [](std::string_view, const content_digest &, bool) { return false; };
    return [cache](std::string_view path, const content_digest &content, bool listed) {
        return cache->unchanged(path, content, listed);
    };
}

// A file whose identity is the one recorded is not read again, unless
// --full asks for every file to be read.
cached_digest_lookup cached_digests(const push_cache *cache, bool full) {
    if (cache == nullptr || full)
        return {};
    return [cache](std::string_view path, const file_identity &current) {
        return cache->digest_for(path, current);
    };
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
    // the cache is read, the folder walked and the files hashed: a push to
    // this site from elsewhere on this machine has finished by then, so the
    // listing shows what it did. A failure to read the cache, the folder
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
    const std::unique_ptr<push_cache> cache = cache_for(s, key, start_listing);
    start_listing(); // when there is no cache, or its lock could not be taken

    // walk, beside the listing
    folder_contents folder = walk_folder(below, walk);
    hash_source source;
    source.open = opener_below(below);
    source.check_stop = hashing_stop_check(s);
    source.skipped = &folder.skipped;
    std::vector<hashed_file> hashed = hash_files(
        folder.files, jobs, cached_digests(cache.get(), options.full), wall_clock_ns, source);
    listing.join();

    // plan: the listing and the cache tell what the site already holds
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
        cache_settled_identities(s, cache.get(), hashed);
    push_plan plan = plan_push(std::move(folder), std::move(hashed), site_paths,
                               unchanged_by(cache.get(), options.full), options.delete_missing,
                               walk, cached_files(cache.get()));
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
    send_deletions(s, key, plan.stale_deletions, options.limits.max_files, cache.get());
    send_uploads(s, key, plan.to_send,
                 {options.limits, jobs, cache.get(), options.timing, source.open});
    send_deletions(s, key, plan.deletions, options.limits.max_files, cache.get());
    finish_cache(s, cache.get());

    // report
    report_sent(s);
}

} // namespace ferncove_cli
