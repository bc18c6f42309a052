#include "sync/hash_and_send.hpp"

#include <algorithm>

namespace ferncove_cli {

namespace {

struct hashing_order {
    std::vector<const local_file *> files;
    std::size_t unknown = 0; // the first files: those whose content the record does not know
};

// Those whose content the record does not know first, in the order they
// are sent, as those are the likelier to be sent; then the others, in the
// folder's order.
hashing_order order_for_hashing(const std::vector<local_file> &files, const record *cache,
                                bool full) {
    hashing_order order;
    std::vector<const local_file *> known;
    for (const local_file &file : files) {
        const bool content_known = cache != nullptr && !full && cache->holds(file.remote_name);
        (content_known ? known : order.files).push_back(&file);
    }
    std::stable_sort(order.files.begin(), order.files.end(),
                     [](const local_file *a, const local_file *b) { return sent_before(*a, *b); });
    order.unknown = order.files.size();
    order.files.insert(order.files.end(), known.begin(), known.end());
    return order;
}

} // namespace

unchanged_test unchanged_by(const record *cache, bool full) {
    if (full)
        return [](std::string_view, const content_digest &, const listed_file *) { return false; };
    return
        [cache](std::string_view path, const content_digest &content, const listed_file *listed) {
            if (const std::optional<bool> site = judged_by_site(content, listed))
                return *site;
            return cache != nullptr && cache->unchanged(path, content, true);
        };
}

cached_digest_lookup cached_digests(const record *cache, bool full) {
    if (cache == nullptr || full)
        return {};
    return [cache](std::string_view path, const file_identity &current) {
        return cache->digest_for(path, current);
    };
}

hash_and_send::hash_and_send(session &s, const std::string &key,
                             const std::vector<local_file> &files, record *cache, bool full,
                             const send_options &send, hash_source source, std::size_t jobs)
    : full_(full), unchanged_test_(unchanged_by(cache, full)), stream_(s, key, send) {
    hashing_order order = order_for_hashing(files, cache, full);
    order_ = std::move(order.files);
    unknown_ = order.unknown;
    hashed_.resize(order_.size());
    place_.resize(order_.size());
    page_sent_anyway_.resize(order_.size());
    source.skipped = &skipped_;
    // The stop is the same whether the hashing or a sending thread sees it
    // first: no further request starts, and the summary says what was done.
    source.check_stop = hashing_stop_check(s, true);
    hashing_ = std::jthread([this, cache, full, source = std::move(source), jobs] {
        try {
            hash_each(order_, jobs, cached_digests(cache, full), wall_clock_ns, source,
                      [this](std::size_t index, std::optional<hashed_file> file,
                             std::optional<skipped_entry> left_out) {
                          hashed_one(index, std::move(file), std::move(left_out));
                      });
            {
                const std::lock_guard lock(mutex_);
                hashing_ended_ = true;
                // Told in the order hashed, as a push without this pipeline tells them.
                std::sort(left_out_.begin(), left_out_.end(),
                          [](const auto &a, const auto &b) { return a.first < b.first; });
                for (auto &[index, entry] : left_out_)
                    skipped_.push_back(std::move(entry));
                queue_pages_locked();
            }
            stream_.close();
        } catch (...) {
            failed_ = std::current_exception();
            stream_.close(failed_);
        }
    });
}

hash_and_send::~hash_and_send() {
    wait_for_hashing();
}

void hash_and_send::hashed_one(std::size_t index, std::optional<hashed_file> file,
                               std::optional<skipped_entry> left_out) {
    const std::lock_guard lock(mutex_);
    if (!file) {
        if (left_out)
            left_out_.emplace_back(index, std::move(*left_out));
        return;
    }
    hashed_[index] = std::make_unique<const hashed_file>(std::move(*file));
    if (listed_)
        take_locked(index);
    else
        waiting_for_listing_.push_back(index);
}

// A file hashed once the listing is in: its digest joins its place in the
// stream, or a page sent whatever it holds waits with the pages, or it is
// judged.
void hash_and_send::take_locked(std::size_t index) {
    if (place_[index])
        stream_.hashed(*place_[index], *hashed_[index]);
    else if (page_sent_anyway_[index])
        pages_.push_back(index);
    else
        judge_locked(index);
}

// Whether the file at `index` goes whatever it holds: neither the record
// nor the listing can say the site holds its content.
bool hash_and_send::sent_whatever_it_holds_locked(std::size_t index) const {
    if (index >= unknown_)
        return false;
    const listed_file *listed = listed_->find(order_[index]->remote_name);
    return full_ || listed == nullptr || !listed->sha1;
}

// Those sent whatever they hold are queued at once, in the order they are
// sent, before their digests are in: a first push, or a file new to the
// site, does not wait for its hashing. Pages among them are counted now
// and wait for their hashing, as they wait for every other file anyway.
void hash_and_send::queue_sent_whatever_locked() {
    std::vector<const local_file *> files;
    std::vector<std::size_t> indexes;
    std::vector<const local_file *> pages;
    for (std::size_t i = 0; i < unknown_; ++i) {
        if (!sent_whatever_it_holds_locked(i))
            continue;
        if (is_page(order_[i]->remote_name)) {
            pages.push_back(order_[i]);
            page_sent_anyway_[i] = true;
        } else {
            files.push_back(order_[i]);
            indexes.push_back(i);
        }
    }
    if (!files.empty()) {
        const std::size_t first = stream_.queue_unhashed(files);
        for (std::size_t k = 0; k < indexes.size(); ++k)
            place_[indexes[k]] = first + k;
    }
    stream_.count_ahead(pages);
}

void hash_and_send::judge_locked(std::size_t index) {
    const hashed_file &file = *hashed_[index];
    const std::string &name = file.file.remote_name;
    if (unchanged_test_(name, file.content, listed_->find(name))) {
        unchanged_.push_back(index);
        // The record holds all there is to know of it already: of an
        // unchanged push, nothing but the walk's file is kept.
        if (file.from_record)
            hashed_[index].reset();
        return;
    }
    if (is_page(name)) {
        stream_.count_ahead({&file.file});
        pages_.push_back(index);
    } else {
        stream_.queue(file.file, to_send(file));
    }
}

// A file whose digest is the record's, unread, and that the site holds
// other content for, is sent (read for its request) but not recorded: the
// site contradicting the record is also a sign that the file may have
// changed without moving its identity. The next push reads it, and
// records what the listing then confirms. (A page sent whatever it holds
// is never the record's.)
file_digest hash_and_send::to_send(const hashed_file &file) {
    if (file.from_record)
        return {file.content, std::nullopt, false};
    return {file.content, file.identity, file.settled};
}

// The pages go once every other file is known: queued together, after
// them, they go in as few requests as their sizes allow.
void hash_and_send::queue_pages_locked() {
    if (!hashing_ended_ || !listed_)
        return;
    // Hashed in any order: in the order walked, then in the order to send.
    std::sort(pages_.begin(), pages_.end());
    std::stable_sort(pages_.begin(), pages_.end(), [this](std::size_t a, std::size_t b) {
        return sent_before(hashed_[a]->file, hashed_[b]->file);
    });
    for (const std::size_t index : pages_)
        stream_.queue(hashed_[index]->file, to_send(*hashed_[index]), true);
    pages_.clear();
    pages_.shrink_to_fit();
}

void hash_and_send::know_listing(listed_paths listed) {
    const std::lock_guard lock(mutex_);
    listed_ = std::move(listed);
    queue_sent_whatever_locked();
    for (const std::size_t index : waiting_for_listing_)
        take_locked(index);
    waiting_for_listing_.clear();
    waiting_for_listing_.shrink_to_fit();
    queue_pages_locked();
}

void hash_and_send::send() {
    try {
        stream_.run();
    } catch (...) {
        wait_for_hashing();
        throw;
    }
    wait_for_hashing();
}

std::exception_ptr hash_and_send::wait_for_hashing() {
    if (hashing_.joinable())
        hashing_.join();
    return failed_;
}

std::vector<std::string> hash_and_send::unchanged() {
    const std::lock_guard lock(mutex_);
    std::vector<std::size_t> found = unchanged_;
    std::sort(found.begin(), found.end());
    std::vector<std::string> names;
    names.reserve(found.size());
    for (const std::size_t index : found)
        names.push_back(order_[index]->remote_name);
    return names;
}

} // namespace ferncove_cli
