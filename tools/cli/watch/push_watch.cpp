#include "watch/push_watch.hpp"

#include "failure.hpp"
#include "json_output.hpp"
#include "numbers.hpp"
#include "push/report.hpp"
#include "terminal_text.hpp"
#include "watch/folder_watch.hpp"

#include <malloc.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <unordered_set>
#include <utility>

namespace ferncove_cli {

namespace {

using steady = std::chrono::steady_clock;

// The notices of a round on their way to err. Each round would say again
// what the one before said (a link skipped, the key file's rights): a line
// the round before said is not said again. The first round's lines go out
// as written. (The first round's progress line goes to the screen, not
// through here.)
class notice_filter : public std::streambuf {
  public:
    explicit notice_filter(std::ostream &to) : to_(to) {}

    void next_round(bool pass_all) {
        const std::lock_guard lock(mutex_);
        previous_.swap(current_);
        current_.clear();
        line_.clear();
        pass_all_ = pass_all;
    }

  protected:
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) {
            const char byte = traits_type::to_char_type(c);
            put(&byte, 1);
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char *data, std::streamsize count) override {
        put(data, static_cast<std::size_t>(count));
        return count;
    }
    int sync() override {
        const std::lock_guard lock(mutex_);
        to_.flush();
        return 0;
    }

  private:
    void put(const char *data, std::size_t count) {
        const std::lock_guard lock(mutex_);
        if (pass_all_)
            to_.write(data, static_cast<std::streamsize>(count));
        for (std::size_t i = 0; i < count; ++i) {
            line_ += data[i];
            if (data[i] == '\n')
                end_line();
        }
    }

    void end_line() {
        std::string said = line_;
        if (!pass_all_ && previous_.count(said) == 0)
            to_ << said << std::flush;
        current_.insert(std::move(said));
        line_.clear();
    }

    std::ostream &to_;
    std::mutex mutex_;
    bool pass_all_ = true;
    std::string line_;
    std::unordered_set<std::string> previous_;
    std::unordered_set<std::string> current_;
};

// What one round did, and how it ended.
struct round_result {
    work_done done;
    std::optional<failure_kind> kind; // none: it succeeded
    std::string message;
};

// One whole push, in a session of its own: what it prints goes nowhere
// (the round's line is made from what it did), its notices through
// `notices`.
round_result run_round(session &s, const push_options &push, std::ostream &notices, bool first) {
    std::ostringstream unused;
    session round(s.options, s.terminal, unused, notices);
    round.sleep = s.sleep;
    round.stop_signal = s.stop_signal;
    round.hashing_stop_signal = s.hashing_stop_signal;
    round.state_folder = s.state_folder;
    round.progress = s.progress && first;
    // What a round did is named each round, however like the last it is.
    round.work_err = &s.err;
    round_result result;
    if (const std::optional<told_failure> failed = failure_of([&] { run_push(round, push); })) {
        result.kind = failed->kind;
        result.message = failed->message;
    }
    notices.flush();
    result.done = std::move(round.done);
    return result;
}

// What the whole watch did, for its summary: counters alone, so that the
// watch holds as much after a thousand rounds as after one.
struct watch_totals {
    std::size_t rounds = 0;
    std::size_t failed_rounds = 0;
    std::size_t files = 0;
    std::uintmax_t bytes = 0;
    std::size_t deleted = 0;
};

// Failures that no later round can mend: a wrong or missing key, the
// command line, memory; and a stop signal.
bool ends_watch(failure_kind kind) {
    return is_stop(kind) || kind == failure_kind::missing_key || kind == failure_kind::usage ||
           kind == failure_kind::resources;
}

// The time now as `format` writes it, in local time or in UTC.
std::string time_text(const char *format, bool in_utc) {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    if (in_utc)
        gmtime_r(&now, &parts);
    else
        localtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, format, &parts);
    return text;
}

// "12:03:04", local time.
std::string clock_text() {
    return time_text("%H:%M:%S", false);
}

// "2026-12-26T12:03:04Z".
std::string utc_text() {
    return time_text("%Y-%m-%dT%H:%M:%SZ", true);
}

std::string one_line(const json_t &value) {
    return ferncove_support::dumped(value, JSON_COMPACT | JSON_PRESERVE_ORDER) + '\n';
}

json_ptr integer(std::uintmax_t value) {
    return json_ptr(json_integer(static_cast<json_int_t>(value)));
}

// A round names at most this many paths of each kind.
constexpr std::size_t most_named = 10;

// "a.html, b.css and 3 more", each as shown().
std::string named(const std::vector<std::string> &names) {
    const std::size_t shown_count = std::min(names.size(), most_named);
    std::string text;
    for (std::size_t i = 0; i < shown_count; ++i)
        text += (i == 0 ? "" : ", ") + shown(names[i]);
    if (shown_count < names.size())
        text += " and " + std::to_string(names.size() - shown_count) + " more";
    return text;
}

// "uploaded 2 files (12 KiB): a.html, b.css; deleted 1 path: old.css", the
// first round's with "; 40 unchanged". A round that deleted and uploaded
// nothing does not say "uploaded 0 files" but on its own.
std::string round_line(const work_done &done, bool first) {
    std::string line;
    if (!done.uploaded.empty() || done.deleted.empty()) {
        line = "uploaded " + counted(done.uploaded.size(), "file") + " (" +
               human_bytes(total_bytes(done.uploaded)) + ")";
        std::vector<std::string> names;
        for (const uploaded_file &file : done.uploaded)
            names.push_back(file.remote_name);
        // Requests sent at once end in any order.
        std::sort(names.begin(), names.end());
        if (!names.empty())
            line += ": " + named(names);
    }
    if (!done.deleted.empty())
        line += (line.empty() ? "" : "; ") + std::string("deleted ") +
                counted(done.deleted.size(), "path") + ": " + named(done.deleted);
    if (first)
        line += "; " + std::to_string(done.unchanged.size()) + " unchanged";
    return line;
}

class watcher {
  public:
    watcher(session &s, const push_options &push, const watch_options &options, int stop_wakeup)
        : s_(s), push_(push), options_(options), stop_wakeup_(stop_wakeup), filter_(s.err),
          notices_(&filter_), backoff_(options.first_backoff), rescan_(options.first_rescan) {}

    int run() {
        try {
            watch_.emplace(push_.folder, push_.walk.include_dotfiles);
        } catch (const failure &e) {
            return end(e.kind(), e.what());
        }
        notice_err(s_, "watching " + shown(push_.folder) + " (Ctrl-C stops)");
        // Deletions past --max-delete wait while the uploads go on, and a
        // round deletes nothing once the folder has left its path.
        push_.hold_deletions_over_cap = true;
        push_.folder_left = [this] { return folder_left(); };
        // The first round at once: the folder is watched already, so what
        // changes while it runs is seen.
        steady::time_point changed_at = steady::now() - options_.settle;
        steady::time_point first_change_at = changed_at;
        // A file written without a pause (a log) keeps the folder from
        // ever being quiet: the round runs at the latest this long after
        // the first change it gathers.
        const auto most_gathering = options_.settle * gathering_settles;
        for (;;) {
            if (const int signal = s_.stop_signal())
                return stopped(signal);
            const steady::time_point gathered =
                changed_at == never
                    ? never
                    : std::min(changed_at + options_.settle, first_change_at + most_gathering);
            const steady::time_point due =
                waiting_ ? look_at_ : std::min({gathered, retry_at_, rescan_at_});
            const steady::time_point now = steady::now();
            if (waiting_ && now >= due) {
                if (look_for_the_folder()) {
                    // What the folder holds now goes in a round, once it
                    // is quiet: it may still be being filled.
                    first_change_at = changed_at = steady::now();
                }
                continue;
            }
            if (due != never && now >= due) {
                changed_at = never;
                if (const std::optional<int> status = round())
                    return *status;
                continue;
            }
            const int timeout =
                due == never ? -1
                             : static_cast<int>(
                                   std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
            if (wait(timeout) && events()) {
                if (waiting_) {
                    look_at_ = steady::now(); // the folder's name changed: look now
                    continue;
                }
                if (changed_at == never)
                    first_change_at = steady::now();
                changed_at = steady::now();
            }
        }
    }

  private:
    // No round is due.
    static constexpr steady::time_point never = steady::time_point::max();

    // Blocks in the kernel until an event, a stop signal or `timeout` ms
    // (-1: no end). Gives whether there are events to read.
    bool wait(int timeout) {
        pollfd fds[2] = {{watch_->descriptor(), POLLIN, 0}, {stop_wakeup_, POLLIN, 0}};
        const nfds_t count = stop_wakeup_ >= 0 ? 2 : 1;
        const int ready = poll(fds, count, timeout);
        return ready > 0 && (fds[0].revents & POLLIN) != 0;
    }

    // Reads the events; gives whether one calls for a round.
    bool events() {
        const watch_news news = watch_->read_events();
        if (news.overflow)
            say_once(overflow_said_, "more changes came at once than the system can tell of "
                                     "(fs.inotify.max_queued_events): every round reads all of " +
                                         shown(push_.folder) + ", so none is missed");
        return news.changed || news.overflow || news.root_gone;
    }

    void say_once(bool &said, const std::string &line) {
        if (said)
            return;
        said = true;
        notice_err(s_, line);
    }

    // One round; gives the exit status when the watch ends with it.
    std::optional<int> round() {
        if (folder_left()) {
            start_waiting();
            return std::nullopt;
        }
        if (watch_->out_of_step()) {
            if (watch_->folder_moved())
                say_once(moved_said_, "a folder inside " + shown(push_.folder) +
                                          " was moved: every round reads all of " +
                                          shown(push_.folder) + ", so no change is missed");
            if (!watch_->resync()) {
                start_waiting();
                return std::nullopt;
            }
        }
        if (watch_->unwatched() != 0)
            say_once(limit_said_,
                     "changes in " + counted(watch_->unwatched(), "folder") + " inside " +
                         shown(push_.folder) + " cannot be followed" +
                         (watch_->limit_reached()
                              ? ": the system's limit (fs.inotify.max_user_watches) is reached"
                              : "") +
                         "; while that lasts, " + shown(push_.folder) +
                         " is also read every few seconds (at most " +
                         pause_text(options_.most_rescan) + " apart)");
        // Every round pushes the folder held, never what its path leads to.
        push_.open_folder = watch_->root_descriptor();
        const bool first = totals_.rounds == 0;
        filter_.next_round(first);
        round_result result = run_round(s_, push_, notices_, first);
        ++totals_.rounds;
        totals_.files += result.done.uploaded.size();
        totals_.bytes += total_bytes(result.done.uploaded);
        totals_.deleted += result.done.deleted.size();
        const bool sent = !result.done.uploaded.empty() || !result.done.deleted.empty();
        std::optional<int> status;
        if (!result.kind) {
            report_round(result, first);
            retry_at_ = never;
            backoff_ = options_.first_backoff;
        } else if (*result.kind == failure_kind::local_file && folder_left()) {
            // The folder left its path during the round, which deleted
            // nothing then: it is waited for.
            if (sent)
                report_round(result, first);
            start_waiting();
        } else if (is_stop(*result.kind)) {
            if (sent)
                report_round(result, first);
            status = end(*result.kind, result.message);
        } else if (ends_watch(*result.kind)) {
            ++totals_.failed_rounds;
            report_failed_round(result, std::nullopt);
            status = end(*result.kind, result.message);
        } else {
            ++totals_.failed_rounds;
            report_failed_round(result, backoff_);
            retry_at_ = steady::now() + backoff_;
            backoff_ = std::min(backoff_ * 2, options_.most_backoff);
        }
        if (result.done.deletions_held != 0)
            report_held_deletions(result.done.deletions_held + result.done.deleted.size());
        if (watch_->unwatched() != 0 && !waiting_) {
            rescan_ = sent ? options_.first_rescan : std::min(rescan_ * 2, options_.most_rescan);
            rescan_at_ = steady::now() + rescan_;
        } else {
            rescan_at_ = never;
            rescan_ = options_.first_rescan;
        }
        // What the round allocated goes back to the system, so that the
        // watch's footprint stays that of one round.
        malloc_trim(0);
        return status;
    }

    json_ptr round_json(const round_result &result) const {
        json_ptr object = new_object();
        set(*object, "time", json_text(utc_text()));
        json_ptr uploaded = work_json(result.done);
        set(*object, "uploaded",
            json_ptr(json_incref(json_object_get(uploaded.get(), "uploaded"))));
        set(*object, "deleted", json_ptr(json_incref(json_object_get(uploaded.get(), "deleted"))));
        set(*object, "bytes", integer(total_bytes(result.done.uploaded)));
        set(*object, "unchanged", integer(result.done.unchanged.size()));
        set(*object, "deletions_held", integer(result.done.deletions_held));
        return object;
    }

    // "12:03:04 uploaded 2 files (12 KiB): a.html, b.css; deleted 1 path:
    // old.css"; the first round also counts what it left unchanged. A
    // later round that changed nothing says nothing.
    void report_round(const round_result &result, bool first) {
        const work_done &done = result.done;
        if (!first && done.uploaded.empty() && done.deleted.empty())
            return;
        if (s_.options.json) {
            s_.out << one_line(*round_json(result)) << std::flush;
            return;
        }
        if (s_.options.output == verbosity::quiet)
            return;
        write_line(s_.out, clock_text() + " " + round_line(done, first));
        s_.out.flush();
    }

    // Deletions past --max-delete, said each round that holds them back.
    void report_held_deletions(std::size_t wanted) {
        notice_err(s_, "held back " + counted(wanted, "deletion") + ": more than --max-delete " +
                           std::to_string(push_.max_delete) +
                           " allows (uploads go on); to make them, run ferncove push " +
                           shown(push_.folder) + " --delete --max-delete " +
                           std::to_string(wanted) + " once, or watch with that --max-delete");
    }

    // The failure, what the round had done, and when it is tried again.
    void report_failed_round(const round_result &result,
                             const std::optional<std::chrono::milliseconds> &next) {
        std::string line = clock_text() + " round failed: " + result.message;
        const work_done &done = result.done;
        if ((done.uploads_planned || done.deletions_planned) && done.requests_succeeded != 0)
            line += "; " + summary_line(done, false);
        if (next)
            line += "; tried again at the next change or in " + pause_text(*next);
        tell_err(s_, line);
        if (s_.options.json) {
            json_ptr object = round_json(result);
            set(*object, "error", error_json(exit_status(*result.kind), result.message));
            s_.out << one_line(*object) << std::flush;
        }
    }

    // Why the rounds cannot push the folder held, when they cannot: it is
    // gone, or its path leads elsewhere now (it was moved, or replaced by
    // a link or another folder). The rounds push the folder held alone,
    // and only while the path leads to it.
    std::optional<std::string> folder_left() const {
        switch (watch_->where_root_is()) {
        case root_place::at_its_path:
            return std::nullopt;
        case root_place::gone:
            return "the folder " + shown(push_.folder) + " is gone";
        case root_place::elsewhere:
            break;
        }
        return "the folder " + shown(push_.folder) +
               " is no longer at its path (moved, or replaced by a link or another folder)";
    }

    // The folder has left its path: no round runs until a folder is there
    // again that look_for_the_folder() takes.
    void start_waiting() {
        waiting_ = true;
        wait_said_.clear();
        retry_at_ = rescan_at_ = never;
        backoff_ = options_.first_backoff;
        look_at_ = steady::now();
    }

    void say_while_waiting(const std::string &line) {
        if (line == wait_said_)
            return;
        wait_said_ = line;
        notice_err(s_, line);
    }

    // Looks at the folder's path; gives whether the watch goes on there.
    // A folder there is taken only as reopen() says, and what the path
    // leads to otherwise is never read: nothing is sent from it.
    bool look_for_the_folder() {
        const std::string folder = shown(push_.folder);
        look_at_ = steady::now() + options_.first_rescan;
        if (watch_->where_root_is() == root_place::at_its_path && watch_->resync()) {
            waiting_ = false;
            notice_err(s_, "the folder " + folder + " is back at its path: watched again");
            return true;
        }
        const bool gone = watch_->where_root_is() == root_place::gone;
        const std::string waiting = "; waiting for the folder " + folder +
                                    " to be back (nothing is sent or deleted meanwhile; Ctrl-C "
                                    "stops)";
        switch (watch_->reopen()) {
        case reopening::back:
            waiting_ = false;
            notice_err(s_, "the folder " + folder + " is back at its path: watched again");
            return true;
        case reopening::reopened:
            waiting_ = false;
            notice_err(s_, "a folder was made again at " + folder +
                               ": it is watched, and pushed, from now on");
            return true;
        case reopening::nothing_there:
            say_while_waiting("the folder " + folder +
                              (gone ? " is gone" : " is no longer at its path (moved away)") +
                              waiting);
            break;
        case reopening::elsewhere:
            say_while_waiting(folder + " now leads to " + shown(watch_->leads_to()) +
                              ", not to the folder watched (a link put at its path, or on the "
                              "way to it, is not followed): nothing is sent from there" +
                              waiting);
            break;
        case reopening::other_owner:
            say_while_waiting(folder + " is now a folder of another user: nothing is sent from it" +
                              waiting);
            break;
        case reopening::not_a_folder:
            say_while_waiting(folder + " is no longer a folder you can read" + waiting);
            break;
        }
        return false;
    }

    int stopped(int signal) {
        const failure stop = stopped_by(signal);
        return end(stop.kind(), stop.what());
    }

    // "the watch ran 12 rounds (1 failed): uploaded 40 files (1.2 MiB),
    // deleted 3 paths".
    std::string totals_line() const {
        std::string line = "the watch ran " + counted(totals_.rounds, "round");
        if (totals_.failed_rounds != 0)
            line += " (" + std::to_string(totals_.failed_rounds) + " failed)";
        line += ": uploaded " + counted(totals_.files, "file") + " (" + human_bytes(totals_.bytes) +
                "), deleted " + counted(totals_.deleted, "path");
        return line;
    }

    // A stop signal is the watch's normal end: its status is the signal's
    // (130, 143), as for any command it stops, so that a script around the
    // watch stops too; its JSON names the signal in "stopped_by" and holds
    // no "error". Whatever else ends the watch is its "error".
    int end(failure_kind kind, const std::string &message) {
        tell_err(s_, message);
        if (totals_.rounds != 0)
            tell_err(s_, totals_line());
        if (s_.options.json) {
            json_ptr object = new_object();
            json_ptr totals = new_object();
            set(*totals, "rounds", integer(totals_.rounds));
            set(*totals, "failed_rounds", integer(totals_.failed_rounds));
            set(*totals, "files_uploaded", integer(totals_.files));
            set(*totals, "bytes_uploaded", integer(totals_.bytes));
            set(*totals, "paths_deleted", integer(totals_.deleted));
            set(*object, "watch", std::move(totals));
            if (is_stop(kind))
                set(*object, "stopped_by", json_text(std::string(stop_signal_name(kind))));
            else
                set(*object, "error", error_json(exit_status(kind), message));
            s_.out << one_line(*object) << std::flush;
        }
        return exit_status(kind);
    }

    session &s_;
    push_options push_;
    const watch_options &options_;
    const int stop_wakeup_;
    std::optional<folder_watch> watch_;
    notice_filter filter_;
    std::ostream notices_;
    watch_totals totals_;
    steady::time_point retry_at_ = never;
    std::chrono::milliseconds backoff_;
    steady::time_point rescan_at_ = never;
    std::chrono::milliseconds rescan_;
    bool waiting_ = false; // for the folder to be back at its path
    steady::time_point look_at_ = never;
    std::string wait_said_; // the last notice of this wait
    bool overflow_said_ = false;
    bool limit_said_ = false;
    bool moved_said_ = false;
};

} // namespace

int watch_push(session &s, const push_options &push, const watch_options &watch, int stop_wakeup) {
    return watcher(s, push, watch, stop_wakeup).run();
}

} // namespace ferncove_cli
