#include "sync/send.hpp"

#include "base/failure.hpp"
#include "base/numbers.hpp"
#include "base/service_requests.hpp"
#include "base/service_verdict.hpp"
#include "base/session_retries.hpp"
#include "base/terminal_text.hpp"
#include "sync/prepared_request.hpp"
#include "sync/progress.hpp"
#include "sync/refused_files.hpp"
#include "sync/report.hpp"
#include "sync/request_planner.hpp"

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

// Thrown for an attempt that ended at the library's time limit. It is no
// ferncove::error, so with_session_retries() does not try the same request again (it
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
          jobs_(std::clamp<std::size_t>(options.jobs, 1, most_jobs)), display_(s),
          planner_(options.limits, options.timing, jobs_),
          bytes_uploaded_(total_bytes(s.done.uploaded)) {}

    std::size_t queue_unhashed(const std::vector<const local_file *> &files) {
        const std::lock_guard lock(mutex_);
        const std::size_t first = files_.size();
        for (const local_file *file : files)
            add_locked(*file, {}, false, false);
        return first;
    }

    void count_ahead(const std::vector<const local_file *> &files) {
        const std::lock_guard lock(mutex_);
        for (const local_file *file : files)
            count_locked(*file);
    }

    void hashed(std::size_t place, const hashed_file &file) {
        const std::lock_guard lock(mutex_);
        file_digest &queued = files_.at(place);
        queued.content = file.content;
        queued.identity = file.identity;
        queued.settled = file.settled;
        digested_.at(place) = true;
        changed_.notify_all();
    }

    void queue(const local_file &file, file_digest digest, bool counted) {
        const std::lock_guard lock(mutex_);
        add_locked(file, std::move(digest), true, counted);
    }

    void close(std::exception_ptr failure) {
        const std::lock_guard lock(mutex_);
        planner_.close();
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
        planned_request planned;
        std::vector<local_file> files;
    };

    // A file queued counts into the totals the progress line and a
    // failure's summary give, unless counted ahead; its bytes are those the
    // walk saw until it is hashed.
    void count_locked(const local_file &file) {
        ++s_.done.files_total;
        s_.done.bytes_total += file.size;
    }

    void add_locked(const local_file &file, file_digest digest, bool digested, bool counted) {
        if (!counted)
            count_locked(file);
        planner_.add(file);
        files_.push_back(std::move(digest));
        digested_.push_back(digested);
        changed_.notify_all();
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
        display_.draw({s_.done.uploaded.size(), s_.done.files_total, bytes_uploaded_,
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
        changed_.wait(lock,
                      [this] { return failed_ || planner_.nothing_left() || planner_.next(); });
        if (failed_)
            return std::nullopt;
        std::optional<planned_request> next = planner_.next();
        if (!next)
            return std::nullopt;
        if (const auto reason = planner_.refusal(*next))
            throw failure(failure_kind::request_failed, *reason);
        planner_.take(*next);
        batch taken;
        taken.number = ++requests_;
        taken.planned = *next;
        taken.files.reserve(next->count);
        for (std::size_t i = 0; i < next->count; ++i)
            taken.files.push_back(*planner_.queue()[next->first + i]);
        return taken;
    }

    // A retry of request `number` is told once, above the progress line,
    // naming the request unless it is the only one.
    retry_telling telling_for(std::size_t number) {
        retry_telling telling;
        telling.request = [this, number] {
            const std::lock_guard lock(mutex_);
            const std::size_t total = planner_.requests_total();
            if (total == 1)
                return std::string();
            return "request " + std::to_string(number) + " of " + std::to_string(total);
        };
        telling.line = [this](const std::string &line) { verbose_lines({line}); };
        return telling;
    }

    // link_share_ grows by the seconds of the whole link that each request
    // sending has had: 1/n of each second while n are sending. A request's
    // bytes over its share is then the link's rate, whether it ran alone
    // (the first one) or beside others. Only the transfer counts: the time
    // a request spends opening its files, syncing the record before it or
    // waiting between attempts is no time on the link.
    void advance_share_locked() {
        const steady::time_point now = steady::now();
        if (sending_ != 0)
            link_share_ += std::chrono::duration<double>(now - share_updated_).count() /
                           static_cast<double>(sending_);
        share_updated_ = now;
    }

    // Sends `items`; `share` is set to this attempt's share of the link.
    std::string upload_within_limit(const std::vector<upload_part> &items, double &share) {
        {
            const std::lock_guard lock(mutex_);
            advance_share_locked();
            ++sending_;
            share = -link_share_;
        }
        const auto sent = [&] {
            const std::lock_guard lock(mutex_);
            advance_share_locked();
            --sending_;
            share += link_share_;
        };
        const steady::time_point start = steady::now();
        try {
            std::string answer = upload_files(key_, items);
            sent();
            return answer;
        } catch (const ferncove::error &e) {
            sent();
            const double seconds = std::chrono::duration<double>(steady::now() - start).count();
            if (e.code() == FERNCOVE_ERR_TRANSFER && reached_time_limit(seconds, options_.timing))
                throw request_cut_off{};
            throw;
        } catch (...) {
            sent();
            throw;
        }
    }

    void send(const batch &b) {
        // Opened again just before sending, and sent from the descriptors.
        std::optional<prepared_request> request(std::in_place, b.files, b.planned.first,
                                                options_.open);
        if (!request->skipped().empty() && s_.options.output != verbosity::quiet) {
            std::vector<std::string> lines;
            for (const skipped_entry &entry : request->skipped())
                lines.push_back(skipped_line(entry));
            verbose_lines(lines);
        }
        const std::vector<local_file> sent = request->sent_files();
        if (sent.empty()) {
            const std::lock_guard lock(mutex_);
            planner_.dropped(b.planned);
            changed_.notify_all();
            return;
        }
        if (options_.cache != nullptr)
            tell(options_.cache->drop_before_sending(remote_names(sent)));
        double share = 0;
        std::vector<refused_file> refused;
        try {
            refused = upload(*request, sent, b.number, share);
        } catch (const request_cut_off &) {
            // Its files are closed before they are taken again, so that
            // the descriptors held stay those of the requests in flight.
            request.reset();
            send_again_smaller(b);
            return;
        } catch (const std::exception &e) {
            if (s_.options.output == verbosity::verbose)
                work_lines(request_lines(b.number, sent, std::string("failed: ") + e.what()));
            throw;
        }
        measured(b, share);
        cache(b, *request, refused);
        const std::vector<local_file> arrived = without_refused(sent, refused);
        const std::lock_guard lock(mutex_);
        tell_refused_locked(refused);
        if (arrived.empty())
            return;
        ++s_.done.requests_succeeded;
        for (const local_file &file : arrived)
            s_.done.uploaded.push_back({file.remote_name, file.size});
        bytes_uploaded_ += total_bytes(arrived);
        if (s_.options.output == verbosity::verbose)
            display_.work_lines(request_lines(b.number, arrived, "uploaded"));
        changed_.notify_all();
    }

    // Each file the service refused by name is told as it is, and kept
    // for the push's end, which fails naming them.
    void tell_refused_locked(const std::vector<refused_file> &refused) {
        s_.done.refused.insert(s_.done.refused.end(), refused.begin(), refused.end());
        if (refused.empty() || s_.options.output == verbosity::quiet)
            return;
        std::vector<std::string> lines;
        for (const refused_file &file : refused)
            lines.push_back(refused_line(file));
        display_.lines(lines);
    }

    // A request that failed while one of its files changed size fails
    // because of that file (the service finds the form cut short or
    // overlong), and says so rather than give the service's words. A file
    // the service refuses by name is left out and the rest sent again;
    // gives those refused. `share` is set to the last attempt's share of
    // the link.
    std::vector<refused_file> upload(prepared_request &request, const std::vector<local_file> &sent,
                                     std::size_t number, double &share) {
        try {
            const retry_telling telling = telling_for(number);
            const answered_upload outcome =
                upload_without_refused(sent, request.items(), [&](const auto &items) {
                    return with_session_retries(
                        s_, [&] { return upload_within_limit(items, share); }, telling);
                });
            request.answered();
            if (outcome.answer)
                require_success(*outcome.answer, "upload");
            return outcome.refused;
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

    // What a request that went through says about the link: its last
    // attempt's share of it.
    void measured(const batch &b, double share) {
        const std::lock_guard lock(mutex_);
        planner_.succeeded(b.planned, share);
        changed_.notify_all();
    }

    // A request that reached the time limit carried too much for the link:
    // its files go again, in requests of at most half its bytes from now
    // on. One file cannot be made smaller: it goes again alone if it shared
    // the link, as it would have gone with --jobs 1.
    void send_again_smaller(const batch &b) {
        const std::lock_guard lock(mutex_);
        // Thrown while still in flight, so that no request waiting for
        // this one starts before the failure is known.
        if (!planner_.goes_again(b.planned))
            throw failure(failure_kind::request_failed,
                          cut_off_at_time_limit(b.files.front(), planner_.rate_of(b.planned),
                                                options_.timing));
        planner_.cut_off(b.planned);
        changed_.notify_all();
        if (s_.options.output == verbosity::quiet)
            return;
        const std::string request = "request " + std::to_string(b.number) + " (" +
                                    counted(b.files.size(), "file") + ", " +
                                    human_bytes(b.planned.bytes) + ") reached the time limit";
        if (b.files.size() == 1)
            display_.lines({request + " beside others; it goes again alone"});
        else
            display_.lines({request + "; its files go again in requests of at most " +
                            human_bytes(planner_.ceiling())});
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
    void cache(const batch &b, const prepared_request &request,
               const std::vector<refused_file> &refused) {
        if (options_.cache == nullptr)
            return;
        std::vector<recorded_upload> uploads;
        {
            std::unique_lock lock(mutex_);
            const auto digested = [&] {
                for (std::size_t i = 0; i < b.files.size(); ++i) {
                    if (!digested_[b.planned.first + i])
                        return false;
                }
                return true;
            };
            changed_.wait(lock, [&] { return planner_.closed() || digested(); });
            for (std::size_t i = 0; i < b.files.size(); ++i) {
                const file_digest &file = files_[b.planned.first + i];
                const std::string &remote_name = b.files[i].remote_name;
                if (digested_[b.planned.first + i] && file.identity &&
                    request.identity_sent(i) == file.identity && !was_refused(refused, remote_name))
                    uploads.push_back(
                        {remote_name, file.content, file.settled ? file.identity : std::nullopt});
            }
        }
        tell(options_.cache->record_uploads(uploads));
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
    // What hashing found of each file queued, by its place in the
    // planner's queue: its digest once it is in (digested_).
    std::deque<file_digest> files_;
    std::deque<bool> digested_;
    // The queue of files in the order to send (the same places as files_),
    // closed once nothing more is queued or hashed.
    request_planner planner_;
    steady::time_point started_;
    std::size_t requests_ = 0;
    std::size_t running_ = 0;
    std::size_t sending_ = 0; // requests in their transfer
    double link_share_ = 0;
    steady::time_point share_updated_;
    std::exception_ptr failed_;
    // The bytes of s_.done.uploaded, kept as requests arrive: the progress
    // line is drawn every wake, and summing a push of a million files each
    // time would cost more than the sending.
    std::uintmax_t bytes_uploaded_;
};

upload_stream::upload_stream(session &s, const std::string &key, const send_options &options)
    : sender_(std::make_unique<upload_sender>(s, key, options)) {}

upload_stream::~upload_stream() = default;

std::size_t upload_stream::queue_unhashed(const std::vector<const local_file *> &files) {
    return sender_->queue_unhashed(files);
}

void upload_stream::hashed(std::size_t place, const hashed_file &file) {
    sender_->hashed(place, file);
}

void upload_stream::count_ahead(const std::vector<const local_file *> &files) {
    sender_->count_ahead(files);
}

void upload_stream::queue(const local_file &file, file_digest digest, bool counted) {
    sender_->queue(file, std::move(digest), counted);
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
        stream.queue(file.file, {file.content, file.identity, file.settled});
    stream.close();
    stream.run();
}

} // namespace ferncove_cli
