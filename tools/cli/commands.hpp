// The sub-commands. Each throws failure or ferncove::error when it fails;
// main() hands those to report_failure(), which prints the failure and what
// had already been done, and gives the exit status.
#pragma once

#include "failure.hpp"
#include "json_values.hpp"
#include "push_plan.hpp"
#include "retry.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ferncove_cli {

enum class verbosity { quiet, normal, verbose };

struct global_options {
    bool json = false;
    verbosity output = verbosity::normal;
    std::optional<std::string> key_file;
    retry_policy retry;
};

// What a command has changed on the site so far, for the report of a
// failure part-way.
struct work_done {
    bool uploads_planned = false;
    bool deletions_planned = false;
    std::size_t files_total = 0;
    std::uintmax_t bytes_total = 0;
    std::size_t deletions_total = 0;
    std::size_t requests_succeeded = 0;
    std::vector<local_file> uploaded;
    std::vector<std::string> deleted;
    bool unchanged_counted = false; // push looked for unchanged files
    std::vector<local_file> unchanged;
    std::vector<skipped_entry> left_out; // what push's walk left out, for its summary
};

// What --json prints when a command fails, besides its "error": nothing
// (info, list), the work done (upload, delete, push: empty arrays when
// nothing was done) or a dry run's plan (empty before there is one).
enum class json_on_failure { error_alone, work_done, plan };

struct session {
    session(global_options chosen, std::ostream &out_stream, std::ostream &err_stream)
        : options(std::move(chosen)), out(out_stream), err(err_stream) {}

    global_options options;
    std::ostream &out;
    std::ostream &err;
    sleeper sleep = real_sleep;
    bool progress = false; // draw a progress line on err
    // Asked before each request: a signal number stops the command there.
    std::function<int()> stop_signal = [] { return 0; };
    // Asked while files are hashed, before each file and after each MiB
    // read, from every hashing thread at once.
    std::function<int()> hashing_stop_signal = [] { return 0; };
    // Where push keeps its record of what it sent; none: everything is sent.
    std::optional<std::filesystem::path> state_folder;
    work_done done;
    json_on_failure json_failure = json_on_failure::error_alone;
    ferncove_support::json_ptr plan; // with --json, a dry run's plan, printed when the run ends
};

// A line on err, "ferncove: " first. Safe to call from several threads.
void say(session &s, const std::string &line);

// Throws failure (interrupted or terminated) once a stop signal came.
void stop_if_signalled(session &s);

// `call` with the session's retries, each attempt after a check for a
// stop signal; each retry is told on err.
template <typename Call> auto retried(session &s, Call &&call) {
    const retry_notice notice = [&s](int retry, std::chrono::milliseconds pause,
                                     const ferncove::error &cause) {
        say(s, describe(cause) + "; retry " + std::to_string(retry) + " of " +
                   std::to_string(s.options.retry.retries) + " in " +
                   std::to_string(pause.count()) + " ms");
    };
    return with_retries(s.options.retry, s.sleep, notice, [&] {
        stop_if_signalled(s);
        return call();
    });
}

// Prints `message` on err and, when the command may already have changed
// the site (or was stopped by a signal), a summary line of what it had
// done. With --json, stdout gets one object whatever the failure: "error"
// with the exit status and `message`, after the members json_failure
// says. Gives the exit status for `kind`.
int report_failure(session &s, failure_kind kind, const std::string &message);

// Runs `command` and gives its exit status: 0, or report_failure()'s for
// the failure it threw. std::bad_alloc is passed on.
int run_reported(session &s, const std::function<void(session &)> &command);

void run_info(session &s, const std::optional<std::string> &site);
void run_list(session &s, const std::optional<std::string> &dir);

struct upload_options {
    std::vector<std::string> arguments; // FILE or LOCAL=REMOTE
    std::optional<std::string> to_dir;
    batch_limits limits;
};
void run_upload(session &s, const upload_options &options);

void run_delete(session &s, const std::vector<std::string> &paths);

inline constexpr std::size_t default_jobs = 4;
inline constexpr std::size_t most_jobs = 16;

struct push_options {
    std::string folder;
    batch_limits limits;
    walk_options walk;
    std::vector<std::string> excludes; // --exclude patterns
    std::size_t jobs = default_jobs;   // requests at once
    bool full = false;                 // send even what the record says is unchanged
    bool dry_run = false;
    bool delete_missing = false;
    std::size_t max_delete = 20;
    link_timing timing; // the service's limits; tests shorten them
};
void run_push(session &s, const push_options &options);

} // namespace ferncove_cli
