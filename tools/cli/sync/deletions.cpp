/*
 * Splits the paths to delete into form bodies within a byte budget, works out which requests must
 * wait for earlier ones, and sends them on one or more threads. send_deletions() hands the split
 * to a deletion_sender, whose workers each loop over take() and send(). One mutex guards their
 * shared progress, the session's results and the notices. The first failure is kept, stops take()
 * from handing out more, and is thrown again by run() once every worker has finished.
 */
#include "sync/deletions.hpp"

#include "base/refusal_or_outage.hpp"
#include "base/service_requests.hpp"
#include "base/service_verdict.hpp"
#include "sync/report.hpp"
#include "sync/send.hpp"

#include "service_rules.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

namespace ferncove_cli {

namespace {

bool sent_plain(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Sends the requests of one deletion, each taken by the next job free.
class deletion_sender {
  public:
    // Members are initialized in the order they are declared, so requests_ must stay declared
    // before follows_ and ended_, which are built from it. The session and the key are held by
    // reference and must outlive the sender.
    deletion_sender(session &s, const std::string &key, const deletion_options &options,
                    std::vector<std::vector<std::string>> requests)
        : s_(s), key_(key), options_(options), requests_(std::move(requests)),
          follows_(requests_to_follow(requests_)), ended_(requests_.size(), false) {}

    void run() {
        const std::size_t jobs =
            std::min(std::clamp<std::size_t>(options_.jobs, 1, most_jobs), requests_.size());
        if (jobs <= 1) {
            work();
        } else {
            // The threads join when this vector is destroyed at the end of the block, so failed_
            // can be read afterwards without the lock.
            std::vector<std::jthread> workers;
            for (std::size_t i = 0; i < jobs; ++i)
                workers.emplace_back([this] { work(); });
        }
        if (failed_)
            std::rethrow_exception(failed_);
    }

  private:
    void work() {
        try {
            while (const std::optional<std::size_t> next = take())
                send(*next);
        } catch (...) {
            // send() records the failure of a request itself; what it does not catch, such as an
            // error while forgetting paths, lands here. An exception leaving a thread's function
            // would end the program.
            const std::lock_guard lock(mutex_);
            if (!failed_)
                failed_ = std::current_exception();
            changed_.notify_all();
        }
    }

    // The next request, once those it follows have ended.
    std::optional<std::size_t> take() {
        std::unique_lock lock(mutex_);
        // Only the next request in order is considered, so a later one never overtakes it. The
        // wait always ends: follows_[i] is at most i, and every request before next_ has already
        // been taken, so it either ends or sets failed_.
        changed_.wait(lock, [this] {
            return failed_ || next_ == requests_.size() || follows_[next_] <= first_running_;
        });
        if (failed_ || next_ == requests_.size())
            return std::nullopt;
        return next_++;
    }

    // The caller holds mutex_. Requests may end out of order: with 0 and 2 ended, first_running_
    // stays at 1, and when 1 ends it moves to 3.
    void ended_locked(std::size_t index) {
        ended_[index] = true;
        while (first_running_ < ended_.size() && ended_[first_running_])
            ++first_running_;
        changed_.notify_all();
    }

    void send(std::size_t index) {
        const std::vector<std::string> &paths = requests_[index];
        const std::size_t number = index + 1;
        // Forgotten first: a deletion whose answer is lost may still have
        // been made.
        if (options_.cache != nullptr) {
            const std::vector<std::string> warnings = options_.cache->forget_before_deleting(paths);
            // Taken only for the notices, so the record is updated without holding up the other
            // workers.
            const std::lock_guard lock(mutex_);
            for (const std::string &warning : warnings)
                notice_err(s_, warning);
        }
        retry_telling telling;
        if (requests_.size() > 1)
            telling.request = [number, total = requests_.size()] {
                return "deletion request " + std::to_string(number) + " of " +
                       std::to_string(total);
            };
        // Called from within the retries below, and it locks mutex_ itself, so send() must not
        // hold that mutex while the request runs.
        telling.line = [this](const std::string &line) {
            const std::lock_guard lock(mutex_);
            tell_err(s_, line);
        };
        try {
            const std::string answer = with_retries_unless_refused(
                s_, key_, "delete failed: the service refused the request",
                [&] { return delete_files(key_, paths); }, telling);
            // Inside the try, so that a refusal in the answer's text stops the deletion just as a
            // failed transfer does.
            require_success(answer, "delete");
        } catch (const std::exception &e) {
            // ended_locked() is not called for a failed request, so first_running_ never passes
            // it; workers waiting on it are released by failed_ instead.
            const std::lock_guard lock(mutex_);
            // Known at once, so that no job takes a further request.
            if (!failed_)
                failed_ = std::current_exception();
            changed_.notify_all();
            report_deletion_request(s_, number, paths, std::string("failed: ") + e.what());
            return;
        }
        const std::lock_guard lock(mutex_);
        ++s_.done.requests_succeeded;
        s_.done.deleted.insert(s_.done.deleted.end(), paths.begin(), paths.end());
        report_deletion_request(s_, number, paths, "deleted");
        ended_locked(index);
    }

    session &s_;
    const std::string &key_;
    const deletion_options options_;
    const std::vector<std::vector<std::string>> requests_;
    const std::vector<std::size_t> follows_;

    std::mutex mutex_; // guards what follows, s_.done and what is told
    std::condition_variable changed_;
    std::vector<bool> ended_;
    std::size_t first_running_ = 0; // every request before it has ended
    std::size_t next_ = 0;
    std::exception_ptr failed_;
};

} // namespace

// For "a/b.txt": 12 bytes of field name, 7 of name, 1 ampersand, and 2 more because the slash is
// sent as %2F, 22 in all. The ampersand is counted for the last name too.
std::uintmax_t deletion_field_bytes(std::string_view name) {
    constexpr std::string_view field = "filenames[]=";
    std::uintmax_t bytes = field.size() + name.size() + 1;
    for (const char ch : name)
        bytes += sent_plain(static_cast<unsigned char>(ch)) ? 0 : 2;
    return bytes;
}

std::vector<std::vector<std::string>> deletion_requests(const std::vector<std::string> &names,
                                                        std::uintmax_t body_bytes) {
    const std::uintmax_t budget = std::min<std::uintmax_t>(std::max<std::uintmax_t>(body_bytes, 1),
                                                           ferncove_support::largest_request_body);
    std::vector<std::vector<std::string>> requests;
    std::uintmax_t used = 0;
    for (const std::string &name : names) {
        const std::uintmax_t bytes = deletion_field_bytes(name);
        // Each new request gets a name at once, so none is empty, and a name over the budget goes
        // alone. With a budget of 50 and names of 22 bytes, two make 44 and the third starts the
        // next request.
        if (requests.empty() || used + bytes > budget) {
            requests.emplace_back();
            used = 0;
        }
        requests.back().push_back(name);
        used += bytes;
    }
    return requests;
}

std::vector<std::size_t> requests_to_follow(const std::vector<std::vector<std::string>> &requests) {
    const auto without_trailing_slashes = [](std::string_view path) {
        while (path.size() > 1 && path.back() == '/')
            path.remove_suffix(1);
        return path;
    };
    // The keys are views into the strings of `requests`, which must stay unchanged while the map
    // is in use.
    std::unordered_map<std::string_view, std::size_t> request_of;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        for (const std::string &name : requests[i])
            request_of.emplace(without_trailing_slashes(name), i);
    }
    std::vector<std::size_t> follows(requests.size(), 0);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        for (const std::string &name : requests[i]) {
            const std::string_view path = without_trailing_slashes(name);
            // Looks up every folder above the path: "a/b/c.txt" tries "a", then "a/b". Starting at
            // 1 keeps a leading slash from giving an empty folder name.
            for (std::size_t slash = path.find('/', 1); slash != std::string_view::npos;
                 slash = path.find('/', slash + 1)) {
                const auto folder = request_of.find(path.substr(0, slash));
                if (folder == request_of.end() || folder->second == i)
                    continue;
                // The later request waits, whichever of the two holds the folder. If request 0
                // deletes "a/b" and request 2 deletes "a", follows[2] becomes 1: request 0 must
                // have ended.
                const std::size_t later = std::max(i, folder->second);
                follows[later] = std::max(follows[later], std::min(i, folder->second) + 1);
            }
        }
    }
    return follows;
}

void send_deletions(session &s, const std::string &key, const std::vector<std::string> &names,
                    const deletion_options &options) {
    if (names.empty())
        return;
    deletion_sender(s, key, options, deletion_requests(names, options.body_bytes)).run();
}

} // namespace ferncove_cli
