/*
 * Hashes a push's files on a background thread while other threads may already be sending some of
 * them. The constructor fixes one order of files, and a file's index in it identifies it from then
 * on. Each digest arrives in hashed_one(), which hands it to the stream, holds it as a page,
 * judges it, or parks it until know_listing(). Call know_listing() before send(): once hashing has
 * closed the stream, a sender that finds nothing pending ends, and files queued later would stay
 * unsent.
 */
#include "push/hash_and_send.hpp"

#include <algorithm>

namespace ferncove_cli {

namespace {

struct hashing_order {
    std::vector<local_file> files;
    std::size_t sent_anyway = 0; // the first files
    std::size_t first_page = 0;  // of those sent anyway; the pages follow the others
};

// Those whose content the cache does not know first, in the order they are
// sent; then the others, in the folder's order.
hashing_order order_for_hashing(const std::vector<local_file> &files, const push_cache *cache,
                                bool full) {
    hashing_order order;
    std::vector<local_file> known;
    for (const local_file &file : files) {
        const bool content_known = cache != nullptr && !full && cache->cached(file.remote_name);
        (content_known ? known : order.files).push_back(file);
    }
    in_sending_order(order.files);
    order.sent_anyway = order.files.size();
    // Relies on in_sending_order() putting pages after the other files. With 3 other files and 2
    // pages unknown to the cache and 4 files known, first_page is 3, sent_anyway is 5 and the
    // known files take indexes 5 to 8. Without unknown pages, first_page equals sent_anyway.
    order.first_page = static_cast<std::size_t>(
        std::find_if(order.files.begin(), order.files.end(),
                     [](const local_file &file) { return is_page(file.remote_name); }) -
        order.files.begin());
    order.files.insert(order.files.end(), known.begin(), known.end());
    return order;
}

} // namespace

unchanged_test unchanged_by(const push_cache *cache, bool full) {
    if (cache == nullptr || full)
        return [](std::string_view, const content_digest &, bool) { return false; };
    return [cache](std::string_view path, const content_digest &content, bool listed) {
        return cache->unchanged(path, content, listed);
    };
}

cached_digest_lookup cached_digests(const push_cache *cache, bool full) {
    if (cache == nullptr || full)
        return {};
    return [cache](std::string_view path, const file_identity &current) {
        return cache->digest_for(path, current);
    };
}

hash_and_send::hash_and_send(session &s, const std::string &key,
                             const std::vector<local_file> &files, push_cache *cache, bool full,
                             const send_options &send, hash_source source, std::size_t jobs)
    : unchanged_test_(unchanged_by(cache, full)), stream_(s, key, send) {
    hashing_order order = order_for_hashing(files, cache, full);
    order_ = std::move(order.files);
    sent_anyway_ = order.sent_anyway;
    first_page_ = order.first_page;
    const auto pages = order_.begin() + static_cast<std::ptrdiff_t>(first_page_);
    // These must be the first files queued: the stream numbers them from 0, so an index in order_
    // is also the place hashed_one() gives to stream_.hashed().
    stream_.queue_unhashed(std::vector<local_file>(order_.begin(), pages));
    stream_.count_ahead(
        std::vector<local_file>(pages, order_.begin() + static_cast<std::ptrdiff_t>(sent_anyway_)));
    source.skipped = &skipped_;
    // The stop is the same whether the hashing or a sending thread sees it
    // first: no further request starts, and the summary says what was done.
    source.check_stop = hashing_stop_check(s, true);
    source.each = [this](std::size_t index, const hashed_file *file) { hashed_one(index, file); };
    hashing_ = std::jthread([this, cache, full, source = std::move(source), jobs] {
        try {
            hashed_ = hash_files(order_, jobs, cached_digests(cache, full), wall_clock_ns, source);
            {
                // The pages are queued before close(), since a sender that sees a closed stream
                // with nothing pending ends.
                const std::lock_guard lock(mutex_);
                hashing_ended_ = true;
                queue_pages_locked();
            }
            stream_.close();
        } catch (...) {
            // hashing_ended_ stays false, so held pages are not queued. Closing with the failure
            // makes send() throw it, unless a request failed first.
            failed_ = std::current_exception();
            stream_.close(failed_);
        }
    });
}

hash_and_send::~hash_and_send() {
    wait_for_hashing();
}

void hash_and_send::hashed_one(std::size_t index, const hashed_file *file) {
    if (file == nullptr)
        return;
    if (index < first_page_) {
        stream_.hashed(index, *file);
        return;
    }
    const std::lock_guard lock(mutex_);
    if (index < sent_anyway_) {
        pages_.emplace_back(index, *file);
        return;
    }
    if (listed_)
        judge_locked(index, *file);
    else
        waiting_for_listing_.emplace_back(index, *file);
}

void hash_and_send::judge_locked(std::size_t index, const hashed_file &file) {
    const std::string &name = file.file.remote_name;
    if (unchanged_test_(name, file.content, listed_->holds(name)))
        unchanged_.emplace_back(index, file.file);
    else if (is_page(name)) {
        // Counted now so that the totals include the page while it is held; queue_pages_locked()
        // passes true so that it is not counted twice.
        stream_.count_ahead({file.file});
        pages_.emplace_back(index, file);
    } else
        stream_.queue(file);
}

// The pages go once every other file is known: queued together, after
// them, they go in as few requests as their sizes allow.
void hash_and_send::queue_pages_locked() {
    // The hashing thread and know_listing() both call this under mutex_; whichever comes second
    // gets past the test and queues the pages.
    if (!hashing_ended_ || !listed_)
        return;
    // Hashed in any order: in the order walked, then in the order to send.
    std::sort(pages_.begin(), pages_.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<hashed_file> pages;
    pages.reserve(pages_.size());
    for (auto &[index, page] : pages_)
        pages.push_back(std::move(page));
    pages_.clear();
    in_sending_order(pages);
    for (hashed_file &page : pages)
        stream_.queue(std::move(page), true);
}

void hash_and_send::know_listing(listed_paths listed) {
    const std::lock_guard lock(mutex_);
    listed_ = std::move(listed);
    for (const auto &[index, file] : waiting_for_listing_)
        judge_locked(index, file);
    waiting_for_listing_.clear();
    queue_pages_locked();
}

void hash_and_send::send() {
    try {
        stream_.run();
    } catch (...) {
        // The hashing thread may still be writing hashed_ and skipped_, so it has to end before
        // the caller sees the failure and reads them.
        wait_for_hashing();
        throw;
    }
    wait_for_hashing();
}

std::exception_ptr hash_and_send::wait_for_hashing() {
    if (hashing_.joinable())
        hashing_.join();
    // The hashing thread sets failed_ without the lock, so it is read after the join. A later call
    // skips the join and gives the same result.
    return failed_;
}

std::vector<local_file> hash_and_send::unchanged() {
    const std::lock_guard lock(mutex_);
    std::vector<std::pair<std::size_t, local_file>> found = unchanged_;
    // Files are judged as their hashing happens to finish: indexes added as 7, 5, 6 come out as 5,
    // 6, 7.
    std::sort(found.begin(), found.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<local_file> files;
    files.reserve(found.size());
    for (auto &[index, file] : found)
        files.push_back(std::move(file));
    return files;
}

} // namespace ferncove_cli
