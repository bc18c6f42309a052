#include "commands.hpp"

#include "commands/shared.hpp"
#include "json_output.hpp"
#include "prepared_request.hpp"
#include "push/plan.hpp"
#include "push/report.hpp"
#include "push/send.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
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

// The folder's files in the order they are hashed: first those sent
// whatever they hold (the cache knows no content for their path, or the
// site does not list it, or --full), largest first as they are sent, so
// that they go before their hashing ends; then the others, in the folder's
// order, each sent once its hashing shows it changed.
struct hashing_order {
    std::vector<local_file> files;
    std::size_t sent_anyway = 0; // the first files
};

hashing_order order_for_hashing(const std::vector<local_file> &files, const listed_paths &listed,
                                const push_cache *cache, bool full) {
    hashing_order order;
    std::vector<local_file> maybe_unchanged;
    for (const local_file &file : files) {
        const bool may = cache != nullptr && !full &&
                         cache->may_be_unchanged(file.remote_name, listed.holds(file.remote_name));
        (may ? maybe_unchanged : order.files).push_back(file);
    }
    largest_first(order.files);
    order.sent_anyway = order.files.size();
    order.files.insert(order.files.end(), maybe_unchanged.begin(), maybe_unchanged.end());
    return order;
}

// What the hashing found unchanged, told from the hashing threads; in the
// hashing order once the hashing has ended.
class unchanged_files {
  public:
    void add(std::size_t index, const local_file &file) {
        const std::lock_guard lock(mutex_);
        found_.emplace_back(index, file);
    }
    std::vector<local_file> in_order() {
        const std::lock_guard lock(mutex_);
        std::sort(found_.begin(), found_.end(),
                  [](const auto &a, const auto &b) { return a.first < b.first; });
        std::vector<local_file> files;
        files.reserve(found_.size());
        for (auto &[index, file] : found_)
            files.push_back(std::move(file));
        return files;
    }

  private:
    std::mutex mutex_;
    std::vector<std::pair<std::size_t, local_file>> found_;
};

} // namespace

namespace {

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

} // namespace

namespace {

// Sends the folder's files while they are hashed: those sent whatever they
// hold are queued at once, and each of the others once its hashing shows
// the site does not hold it. A failure to send lets the hashing finish, so
// that the totals told are the whole push's. Gives the files hashed.
std::vector<hashed_file> send_while_hashing(session &s, const push_options &options,
                                            push_start &start, const push_plan &plan,
                                            hash_source source, std::size_t jobs) {
    push_cache *cache = start.cache.get();
    const listed_paths listed(start.site_paths, plan.stale);
    const hashing_order order = order_for_hashing(start.folder.files, listed, cache, options.full);
    const unchanged_test unchanged = unchanged_by(cache, options.full);
    upload_stream stream(s, start.key, {options.limits, jobs, cache, options.timing, source.open});
    stream.queue_unhashed(std::vector<local_file>(
        order.files.begin(), order.files.begin() + static_cast<std::ptrdiff_t>(order.sent_anyway)));
    unchanged_files found_unchanged;
    std::vector<skipped_entry> skipped_while_hashing;
    source.skipped = &skipped_while_hashing;
    // The stop is the same whether the hashing or a sending thread sees it
    // first: no further request starts, and the summary says what was done.
    source.check_stop = hashing_stop_check(s, true);
    source.each = [&](std::size_t index, const hashed_file *file) {
        if (file == nullptr)
            return;
        if (index < order.sent_anyway)
            stream.hashed(index, *file);
        else if (unchanged(file->file.remote_name, file->content,
                           listed.holds(file->file.remote_name)))
            found_unchanged.add(index, file->file);
        else
            stream.queue(*file);
    };
    std::vector<hashed_file> hashed;
    {
        std::jthread hashing([&] {
            try {
                hashed = hash_files(order.files, jobs, cached_digests(cache, options.full),
                                    wall_clock_ns, source);
                stream.close();
            } catch (...) {
                stream.close(std::current_exception());
            }
        });
        const auto hashing_ended = [&] {
            hashing.join();
            s.done.unchanged = found_unchanged.in_order();
        };
        try {
            stream.run();
        } catch (...) {
            hashing_ended();
            throw;
        }
        hashing_ended();
    }
    report_unchanged(s, s.done.unchanged);
    if (!skipped_while_hashing.empty()) {
        report_left_out(s, skipped_while_hashing);
        start.folder.skipped.insert(start.folder.skipped.end(), skipped_while_hashing.begin(),
                                    skipped_while_hashing.end());
        s.done.left_out = left_out_entries(start.folder);
    }
    return hashed;
}

// The real run: what needs no file's content is planned and checked, then
// the files are sent while they are hashed.
void push_folder(session &s, const push_options &options, push_start &start, hash_source &source,
                 std::size_t jobs) {
    start.wait_for_listing();
    push_plan plan;
    try {
        if (start.listing_failed)
            std::rethrow_exception(start.listing_failed);
        plan = plan_without_contents(start.folder, start.site_paths, options.delete_missing,
                                     options.walk, cached_files(start.cache.get()));
        // Refused before anything is sent, so that a refusal changes nothing.
        if (!options.delete_missing)
            refuse_stale_paths(plan.stale);
        check_delete_cap(deletion_count(plan), options.max_delete);
    } catch (...) {
        // A failure to read a file is told first: it is the folder's to mend
        // whatever the site holds.
        hash_files(start.folder.files, jobs, cached_digests(start.cache.get(), options.full),
                   wall_clock_ns, source);
        throw;
    }
    // The listing changes nothing, so it does not count as work done: a
    // failure before the first upload or deletion that succeeds says only
    // what failed.
    plan_uploads(s);
    plan_deletions(s, deletion_count(plan));
    s.done.left_out = left_out_entries(start.folder);
    report_left_out(s, s.done.left_out);
    push_cache *cache = start.cache.get();
    // A stale path goes first: the upload could not store what replaces it.
    send_deletions(s, start.key, plan.stale_deletions, options.limits.max_files, cache);
    const std::vector<hashed_file> hashed =
        send_while_hashing(s, options, start, plan, source, jobs);
    if (!options.full)
        cache_settled_identities(s, cache, hashed);
    send_deletions(s, start.key, plan.deletions, options.limits.max_files, cache);
    finish_cache(s, cache);
    report_sent(s);
}

} // namespace

void run_push(session &s, const push_options &options) {
    s.json_failure = options.dry_run ? json_on_failure::plan : json_on_failure::work_done;
    s.done.unchanged_counted = true;
    walk_options walk = options.walk;
    walk.rules = ignore_rules::for_folder(options.folder, options.excludes);
    const folder_files below(options.folder);
    const std::size_t jobs = std::clamp<std::size_t>(options.jobs, 1, most_jobs);
    push_start start;
    start.key = api_key_for(s);
    // The listing is asked for once the site's lock is held, and runs while
    // the cache is read and the folder walked (and, for a dry run, the
    // files hashed): a push to this site from elsewhere on this machine has
    // finished by then, so the listing shows what it did. A failure to read
    // the cache, the folder or a file is told first, as nothing would be
    // sent whatever the listing said.
    start.cache = cache_for(s, start.key, [&] { start.start_listing(s); });
    start.start_listing(s); // when there is no cache, or its lock could not be taken
    start.folder = walk_folder(below, walk);

    hash_source source;
    source.open = opener_below(below);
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
