#include "push/send.hpp"

#include "failure.hpp"
#include "numbers.hpp"
#include "prepared_request.hpp"
#include "push/progress.hpp"
#include "push/report.hpp"
#include "retried.hpp"
#include "service_verdict.hpp"
#include "terminal_text.hpp"

#include <ferncove.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>

namespace ferncove_cli {

namespace {

using steady = std::chrono::steady_clock;

// A request this large takes long enough for its rate to say something
// about the link; a small one is mostly round trips.
constexpr std::uintmax_t rate_sample_bytes = 256u * 1024u;

// Thrown for an attempt that ended at the library's time limit. It is no
// ferncove::error, so retried() does not try the same request again (it
// would only reach the limit again): its files go again in smaller
// requests. Every other transfer failure is retried as --retries says, and
// an attempt after such a retry that reaches the limit ends this way too.
struct request_cut_off {};

std::vector<std::string> remote_names(const std::vector<local_file> &batch) {
    std::vector<std::string> names;
    names.reserve(batch.size());
    for (const local_file &file : batch)
        names.push_back(file.remote_name);
    return names;
}

} // namespace

class upload_sender {
  public:
    upload_sender(session &s, const std::string &key, const send_options &options)
        : s_(s), key_(key), options_(options),
          jobs_(std::clamp<std::size_t>(options.jobs, 1, most_jobs)), display_(s) {}

    std::size_t queue_unhashed(const std::vector<local_file> &files) {
        const std::lock_guard lock(mutex_);
        const std::size_t first = files_.size();
        for (const local_file &file : files)
            add_locked({file, {}, std::nullopt, false}, false, false);
        return first;
    }

    void count_ahead(const std::vector<local_file> &files) {
        const std::lock_guard lock(mutex_);
        for (const local_file &file : files)
            count_locked(file);
    }

    void hashed(std::size_t place, const hashed_file &file) {
        const std::lock_guard lock(mutex_);
        hashed_file &queued = files_.at(place);
        queued.content = file.content;
        queued.identity = file.identity;
        queued.settled = file.settled;
        digested_.at(place) = true;
        changed_.notify_all();
    }

    void queue(hashed_file file, bool counted) {
        const std::lock_guard lock(mutex_);
        add_locked(std::move(file), true, counted);
    }

    void close(std::exception_ptr failure) {
        const std::lock_guard lock(mutex_);
        closed_ = true;
        if (failure && !failed_)
            failed_ = std::move(failure);
        changed_.notify_all();
    }

    void run() {
        started_ = steady::now();
        {
            // Drawn before any request starts, so that what the requests
            // tell goes below it.
            const std::lock_guard lock(mutex_);
            progress_line_locked();
        }
        {
            std::vector<std::jthread> workers;
            running_ = jobs_;
            for (std::size_t i = 0; i < jobs_; ++i)
                workers.emplace_back([this] { work(); });
            tick_until_done();
        }
        display_.end();
        if (failed_)
            std::rethrow_exception(failed_);
    }

  private:
    struct batch {
        std::size_t number = 0;
        std::size_t first = 0;
        std::vector<local_file> files;
        std::uintmax_t bytes = 0;
        double share_at_start = 0; // link_share_ when it was taken
        bool pages = false;
    };

    // Files of the queue not sent yet: from `first` on, `count` of them.
    struct file_range {
        std::size_t first = 0;
        std::size_t count = 0;
        std::size_t end() const { return first + count; }
    };

    // A file queued counts into the totals the progress line and a
    // failure's summary give, unless counted ahead; its bytes are those the
    // walk saw until it is hashed.
    void count_locked(const local_file &file) {
        ++s_.done.files_total;
        s_.done.bytes_total += file.size;
    }

    void add_locked(hashed_file file, bool digested, bool counted) {
        if (queue_.empty() && !links_) {
            links_.emplace();
            if (links_->fallback() && s_.options.output != verbosity::quiet)
                display_.lines({"warning: " + *links_->fallback()});
        }
        // A range holds pages alone or other files alone.
        if (!pending_.empty() && pending_.back().end() == queue_.size() &&
            is_page(queue_.back().remote_name) == is_page(file.file.remote_name))
            ++pending_.back().count;
        else
            pending_.push_back({queue_.size(), 1});
        if (!counted)
            count_locked(file.file);
        queue_.push_back(file.file);
        files_.push_back(std::move(file));
        digested_.push_back(digested);
        changed_.notify_all();
    }

    // Whether the next request can be taken now: it is as large as it may
    // be, or nothing more is coming. Files still being hashed would
    // otherwise go in many small requests as they come.
    bool next_request_ready_locked() const {
        if (!first_takeable_locked())
            return closed_ && pending_.empty();
        if (closed_)
            return true;
        const std::uintmax_t budget = byte_budget_locked();
        const std::optional<file_range> pending = next_pending_locked(budget);
        const std::size_t most = std::min(options_.limits.max_files, pending->count);
        const std::size_t count = next_batch_size(queue_, pending->first, most, budget);
        return count < pending->count || count == options_.limits.max_files ||
               pending->end() < queue_.size();
    }

    void tick_until_done() {
        std::unique_lock lock(mutex_);
        while (running_ != 0) {
            progress_line_locked();
            changed_.wait_for(lock, std::chrono::milliseconds(500));
        }
    }

    void progress_line_locked() {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::seconds>(steady::now() - started_);
        display_.draw({s_.done.uploaded.size(), s_.done.files_total, total_bytes(s_.done.uploaded),
                       s_.done.bytes_total, elapsed});
    }

    void work() {
        try {
            while (std::optional<batch> next = take())
                send(*next);
        } catch (...) {
            fail(std::current_exception());
        }
        const std::lock_guard lock(mutex_);
        --running_;
        changed_.notify_all();
    }

    std::optional<batch> take() {
        std::unique_lock lock(mutex_);
        // Until a request has gone through, one runs at a time: the first
        // measures the link alone (and, should it reach the time limit, so
        // does the smaller one after it). Then every job sends.
        changed_.wait(lock, [this] {
            return failed_ || ((link_probed_ || in_flight_ == 0) && next_request_ready_locked());
        });
        if (failed_)
            return std::nullopt;
        const request_rate rate = rate_of_one_request_locked();
        const std::uintmax_t budget = byte_budget_locked();
        const std::optional<file_range> pending = next_pending_locked(budget);
        if (!pending)
            return std::nullopt;
        const std::size_t count = next_batch_size(
            queue_, pending->first, std::min(options_.limits.max_files, pending->count), budget);
        batch taken;
        taken.number = ++requests_;
        taken.first = pending->first;
        const auto begin = queue_.begin() + static_cast<std::ptrdiff_t>(pending->first);
        taken.files.assign(begin, begin + static_cast<std::ptrdiff_t>(count));
        taken.bytes = total_bytes(taken.files);
        // Only a request's first file can be past the budget: a later one
        // would have started a request of its own.
        if (const auto reason = too_large_for_link(taken.files.front(), rate, options_.timing))
            throw failure(failure_kind::request_failed, *reason);
        consume_locked(pending->first, count);
        advance_share_locked();
        taken.share_at_start = link_share_;
        taken.pages = holds_pages_locked(*pending);
        ++in_flight_;
        non_pages_in_flight_ += !taken.pages;
        return taken;
    }

    // The bytes the next request may carry.
    std::uintmax_t byte_budget_locked() const {
        return std::min(request_byte_budget(options_.limits.max_bytes, rate_of_one_request_locked(),
                                            options_.timing),
                        ceiling_);
    }

    // The requests numbered so far and those the files not taken yet need
    // at the current size of a request: the total as it stands, which a
    // change of that size (the link measured, a request cut off) changes.
    std::size_t requests_total_locked() const {
        const std::uintmax_t budget = byte_budget_locked();
        std::size_t total = requests_;
        for (const file_range &range : pending_) {
            for (std::size_t first = range.first, left = range.count; left != 0; ++total) {
                const std::size_t taken = next_batch_size(
                    queue_, first, std::min(options_.limits.max_files, left), budget);
                first += taken;
                left -= taken;
            }
        }
        return total;
    }

    // A retry of request `number` is told once, above the progress line,
    // naming the request unless it is the only one.
    retry_telling telling_for(std::size_t number) {
        retry_telling telling;
        telling.request = [this, number] {
            const std::lock_guard lock(mutex_);
            const std::size_t total = requests_total_locked();
            if (total == 1)
                return std::string();
            return "request " + std::to_string(number) + " of " + std::to_string(total);
        };
        telling.line = [this](const std::string &line) { verbose_lines({line}); };
        return telling;
    }

    // No page is sent until every other file is known (nothing more is
    // queued or hashed) and sent: a page served before what it links to is
    // on the site would show half-deployed.
    bool pages_may_go_locked() const {
        return closed_ && non_pages_in_flight_ == 0 &&
               std::none_of(pending_.begin(), pending_.end(),
                            [this](const file_range &r) { return !holds_pages_locked(r); });
    }

    bool holds_pages_locked(const file_range &range) const {
        return is_page(queue_[range.first].remote_name);
    }

    bool takeable_locked(const file_range &range) const {
        return !holds_pages_locked(range) || pages_may_go_locked();
    }

    std::optional<file_range> first_takeable_locked() const {
        for (const file_range &range : pending_)
            if (takeable_locked(range))
                return range;
        return std::nullopt;
    }

    // Where the next request starts, and the files from there to the end
    // of their range, among the ranges that may go now. The queue is in the
    // order to send (push sends the other files before the pages, the
    // largest first), and a request takes from its front; files put
    // back by a request that reached the time limit go back in their place.
    // Until a rate is measured, a request carries at most the probe's
    // budget, so it starts at the first file that fits that budget whole,
    // leaving larger files for when the link is known; when none fits, the
    // smallest goes alone.
    std::optional<file_range> next_pending_locked(std::uintmax_t budget) const {
        if (rate_of_one_request_locked())
            return first_takeable_locked();
        std::optional<file_range> smallest;
        for (const file_range &range : pending_) {
            if (!takeable_locked(range))
                continue;
            for (std::size_t i = range.first; i < range.end(); ++i) {
                if (queue_[i].size <= budget)
                    return file_range{i, range.end() - i};
                if (!smallest || queue_[i].size < queue_[smallest->first].size)
                    smallest = file_range{i, 1};
            }
        }
        return smallest;
    }

    // Takes `count` files from `first` on out of the range holding them.
    void consume_locked(std::size_t first, std::size_t count) {
        const auto range = std::find_if(pending_.begin(), pending_.end(), [&](const file_range &r) {
            return r.first <= first && first < r.end();
        });
        const file_range before{range->first, first - range->first};
        const file_range after{first + count, range->end() - (first + count)};
        const auto next = pending_.erase(range);
        std::vector<file_range> left;
        for (const file_range &part : {before, after}) {
            if (part.count != 0)
                left.push_back(part);
        }
        pending_.insert(next, left.begin(), left.end());
    }

    void put_back_locked(const batch &b) {
        const file_range range{b.first, b.files.size()};
        const auto later = std::find_if(pending_.begin(), pending_.end(),
                                        [&](const file_range &r) { return r.first > range.first; });
        pending_.insert(later, range);
    }

    // What one request is expected to reach with every job sending: the
    // link's rate shared by them all.
    request_rate rate_of_one_request_locked() const {
        if (!link_rate_)
            return std::nullopt;
        return *link_rate_ / static_cast<double>(jobs_);
    }

    // link_share_ grows by the seconds of the whole link that each request
    // in flight has had: 1/n of each second while n are in flight. A
    // request's bytes over its share is then the link's rate, whether it
    // ran alone (the first one) or beside others.
    void advance_share_locked() {
        const steady::time_point now = steady::now();
        if (in_flight_ != 0)
            link_share_ += std::chrono::duration<double>(now - share_updated_).count() /
                           static_cast<double>(in_flight_);
        share_updated_ = now;
    }

    // Ends `b`'s time in flight; gives its share of the link, in seconds.
    double finished_locked(const batch &b) {
        advance_share_locked();
        --in_flight_;
        non_pages_in_flight_ -= !b.pages;
        changed_.notify_all();
        return link_share_ - b.share_at_start;
    }

    std::string upload_within_limit(const std::vector<ferncove::upload_item> &items) {
        const steady::time_point start = steady::now();
        try {
            return ferncove::upload(key_, items);
        } catch (const ferncove::error &e) {
            const double seconds = std::chrono::duration<double>(steady::now() - start).count();
            if (e.code() == FERNCOVE_ERR_TRANSFER && reached_time_limit(seconds, options_.timing))
                throw request_cut_off{};
            throw;
        }
    }

    void send(const batch &b) {
        // Opened again just before sending, and sent from the descriptors.
        std::optional<prepared_request> request(std::in_place, b.files, b.first, options_.open,
                                                *links_);
        if (!request->skipped().empty() && s_.options.output != verbosity::quiet) {
            std::vector<std::string> lines;
            for (const skipped_entry &entry : request->skipped())
                lines.push_back(skipped_line(entry));
            verbose_lines(lines);
        }
        const std::vector<local_file> sent = request->sent_files();
        if (sent.empty()) {
            const std::lock_guard lock(mutex_);
            finished_locked(b);
            return;
        }
        if (options_.cache != nullptr)
            tell(options_.cache->drop_before_sending(remote_names(sent)));
        try {
            upload(*request, b.number);
        } catch (const request_cut_off &) {
            // Its links go before its files can be taken again: a file's
            // link is made at the same place for each request of it.
            request.reset();
            send_again_smaller(b);
            return;
        } catch (const std::exception &e) {
            if (s_.options.output == verbosity::verbose)
                work_lines(request_lines(b.number, sent, std::string("failed: ") + e.what()));
            throw;
        }
        measured(b);
        cache(b, *request);
        const std::lock_guard lock(mutex_);
        ++s_.done.requests_succeeded;
        s_.done.uploaded.insert(s_.done.uploaded.end(), sent.begin(), sent.end());
        if (s_.options.output == verbosity::verbose)
            display_.work_lines(request_lines(b.number, sent, "uploaded"));
        changed_.notify_all();
    }

    // A request that failed while one of its files changed size fails
    // because of that file (the service finds the form cut short or
    // overlong), and says so rather than give the service's words.
    void upload(prepared_request &request, std::size_t number) {
        try {
            const retry_telling telling = telling_for(number);
            const std::string answer = retried(
                s_, [&] { return upload_within_limit(request.items()); }, telling);
            request.answered();
            require_success(answer, "upload");
            return;
        } catch (const failure &e) {
            if (e.kind() == failure_kind::interrupted || e.kind() == failure_kind::terminated)
                throw;
            blame_size_change(request);
            throw;
        } catch (const ferncove::error &) {
            blame_size_change(request);
            throw;
        }
    }

    static void blame_size_change(prepared_request &request) {
        request.answered();
        if (const std::optional<std::string> change = request.size_change())
            throw failure(failure_kind::local_file, *change);
    }

    // What a request that went through says about the link.
    void measured(const batch &b) {
        const std::lock_guard lock(mutex_);
        const double share = finished_locked(b);
        link_probed_ = true;
        if (b.bytes >= rate_sample_bytes && share > 0)
            link_rate_ = static_cast<double>(b.bytes) / share;
    }

    // A request that reached the time limit carried too much for the link:
    // its files go again, in requests of at most half its bytes from now
    // on. One file alone cannot be made smaller.
    void send_again_smaller(const batch &b) {
        const std::lock_guard lock(mutex_);
        // Thrown while still in flight, so that no request waiting for
        // this one starts before the failure is known.
        if (b.files.size() == 1)
            throw failure(failure_kind::request_failed,
                          cut_off_at_time_limit(b.files.front(), rate_of_one_request_locked(),
                                                options_.timing));
        finished_locked(b);
        ceiling_ = std::min(ceiling_, budget_after_time_limit(b.bytes));
        put_back_locked(b);
        if (s_.options.output != verbosity::quiet)
            display_.lines({"request " + std::to_string(b.number) + " (" +
                            std::to_string(b.files.size()) + " files, " + human_bytes(b.bytes) +
                            ") reached the time limit; its files go again in requests of at most " +
                            human_bytes(ceiling_)});
    }

    void verbose_lines(const std::vector<std::string> &lines) {
        const std::lock_guard lock(mutex_);
        display_.lines(lines);
    }

    void work_lines(const std::vector<std::string> &lines) {
        const std::lock_guard lock(mutex_);
        display_.work_lines(lines);
    }

    // What a request sent is recorded only when the file is still the one
    // hashed: one changed since may have been sent half old, half new. A
    // file sent before its hashing ended is recorded once its digest is in;
    // one whose hashing never ends (the hashing failed) is not recorded.
    void cache(const batch &b, const prepared_request &request) {
        if (options_.cache == nullptr)
            return;
        std::vector<cached_upload> uploads;
        {
            std::unique_lock lock(mutex_);
            const auto digested = [&] {
                for (std::size_t i = 0; i < b.files.size(); ++i) {
                    if (!digested_[b.first + i])
                        return false;
                }
                return true;
            };
            changed_.wait(lock, [&] { return closed_ || digested(); });
            for (std::size_t i = 0; i < b.files.size(); ++i) {
                const hashed_file &file = files_[b.first + i];
                if (digested_[b.first + i] && file.identity &&
                    request.identity_sent(i) == file.identity)
                    uploads.push_back({file.file.remote_name, file.content,
                                       file.settled ? file.identity : std::nullopt});
            }
        }
        tell(options_.cache->cache_uploads(uploads));
    }

    // The record's warnings, between progress lines.
    void tell(const std::vector<std::string> &warnings) {
        if (!warnings.empty() && s_.options.output != verbosity::quiet) {
            const std::lock_guard lock(mutex_);
            display_.lines(warnings);
        }
    }

    void fail(std::exception_ptr e) {
        const std::lock_guard lock(mutex_);
        if (!failed_)
            failed_ = std::move(e);
        changed_.notify_all(); // for those waiting to take a request
    }

    session &s_;
    const std::string &key_;
    const send_options options_;
    const std::size_t jobs_;
    progress_display display_;

    std::mutex mutex_; // guards what follows, s_.done and the display
    std::condition_variable changed_;
    // The files queued, in the order to send: each with its digest once
    // it is in (digested_).
    std::deque<hashed_file> files_;
    std::deque<bool> digested_;
    std::vector<local_file> queue_;
    std::optional<descriptor_links> links_;
    bool closed_ = false; // nothing more is queued or hashed
    steady::time_point started_;
    std::vector<file_range> pending_; // in the queue's order
    std::size_t requests_ = 0;
    std::size_t running_ = 0;
    std::size_t in_flight_ = 0;
    std::size_t non_pages_in_flight_ = 0;
    bool link_probed_ = false; // a request has succeeded
    std::uintmax_t ceiling_ = std::numeric_limits<std::uintmax_t>::max();
    double link_share_ = 0;
    steady::time_point share_updated_;
    request_rate link_rate_; // of the whole link, in bytes per second
    std::exception_ptr failed_;
};

upload_stream::upload_stream(session &s, const std::string &key, const send_options &options)
    : sender_(std::make_unique<upload_sender>(s, key, options)) {}

upload_stream::~upload_stream() = default;

std::size_t upload_stream::queue_unhashed(const std::vector<local_file> &files) {
    return sender_->queue_unhashed(files);
}

void upload_stream::hashed(std::size_t place, const hashed_file &file) {
    sender_->hashed(place, file);
}

void upload_stream::count_ahead(const std::vector<local_file> &files) {
    sender_->count_ahead(files);
}

void upload_stream::queue(hashed_file file, bool counted) {
    sender_->queue(std::move(file), counted);
}

void upload_stream::close(std::exception_ptr failure) {
    sender_->close(std::move(failure));
}

void upload_stream::run() {
    sender_->run();
}

void send_uploads(session &s, const std::string &key, const std::vector<hashed_file> &files,
                  const send_options &options) {
    upload_stream stream(s, key, options);
    for (const hashed_file &file : files)
        stream.queue(file);
    stream.close();
    stream.run();
}

void send_deletions(session &s, const std::string &key, const std::vector<std::string> &names,
                    std::size_t per_request, push_cache *cache) {
    per_request = std::max<std::size_t>(per_request, 1);
    for (std::size_t first = 0; first < names.size(); first += per_request) {
        const auto begin = names.begin() + static_cast<std::ptrdiff_t>(first);
        const auto end = names.begin() +
                         static_cast<std::ptrdiff_t>(std::min(names.size(), first + per_request));
        const std::vector<std::string> chunk(begin, end);
        // Forgotten first: a deletion whose answer is lost may still have
        // been made.
        if (cache != nullptr) {
            for (const std::string &warning : cache->forget_before_deleting(chunk))
                notice_err(s, warning);
        }
        const std::size_t requests = (names.size() + per_request - 1) / per_request;
        retry_telling telling;
        if (requests > 1)
            telling.request = [first, per_request, requests] {
                return "deletion request " + std::to_string(first / per_request + 1) + " of " +
                       std::to_string(requests);
            };
        const std::size_t number = first / per_request + 1;
        try {
            const std::string answer = retried_unless_refused(
                s, key, "delete failed: the service refused the request",
                [&] { return ferncove::delete_files(key, chunk); }, telling);
            require_success(answer, "delete");
        } catch (const std::exception &e) {
            report_deletion_request(s, number, chunk, std::string("failed: ") + e.what());
            throw;
        }
        ++s.done.requests_succeeded;
        s.done.deleted.insert(s.done.deleted.end(), chunk.begin(), chunk.end());
        report_deletion_request(s, number, chunk, "deleted");
    }
}

} // namespace ferncove_cli
