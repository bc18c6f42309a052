// The sub-commands. Each throws failure or ferncove::error when it fails;
// main() hands those to report_failure(), which prints the failure and what
// had already been done, and gives the exit status.
#pragma once

#include "failure.hpp"
#include "json_values.hpp"
#include "push_plan.hpp"
#include "retry.hpp"

#include <chrono>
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

// How the retries of one request are told on err.
struct retry_telling {
    // Names the request in each notice, e.g. "request 3 of 11"; none or
    // empty: the command makes one request of its kind.
    std::function<std::string()> request;
    // Writes the notice; none: say(). Where a progress line stands, this
    // wipes it first.
    std::function<void(const std::string &)> line;
    // The failure's text; none: describe().
    std::function<std::string(const ferncove::error &)> text;
};

// "request 3 of 11: upload failed: cannot reach the service; retry 1 of 2
// in 1 s".
std::string retry_line(const retry_telling &telling, const ferncove::error &cause, int retry,
                       int retries, std::chrono::milliseconds pause);

// `call` with the session's retries, each attempt after a check for a
// stop signal; each retry is told once on err.
template <typename Call> auto retried(session &s, Call &&call, const retry_telling &telling = {}) {
    const retry_notice notice = [&s, &telling](int retry, std::chrono::milliseconds pause,
                                               const ferncove::error &cause) {
        const std::string line = retry_line(telling, cause, retry, s.options.retry.retries, pause);
        if (telling.line)
            telling.line(line);
        else
            say(s, line);
    };
    return with_retries(s.options.retry, s.sleep, notice, [&] {
        stop_if_signalled(s);
        return call();
    });
}

// info, list and delete fail in transfer alike when the service cannot be
// reached and when it answers with an error status (a wrong key, a site or
// path it does not have). After such a failure one upload of no files with
// `key` tells them apart: the service answers it (refusing it, as it holds
// no file) when it can be reached, and stores nothing for it. Throws
// failure: missing_key when the answer refuses the key, else refused with
// `refusal`; ferncove::error when it runs out of memory. Returns when the
// upload too cannot reach the service. A request sent without the key
// (info) was refused for what it asked whatever the key: `refusal` is
// then told beside the key's refusal.
void explain_transfer_failure(session &s, const std::string &key, const std::string &refusal,
                              bool request_sent_key = true);

// `call` (info, list or delete) with the session's retries, where a
// failure in transfer is explained first: a refusal is not retried.
template <typename Call>
auto retried_unless_refused(session &s, const std::string &key, const std::string &refusal,
                            Call &&call, const retry_telling &telling = {}) {
    return retried(
        s,
        [&] {
            try {
                return call();
            } catch (const ferncove::error &e) {
                if (e.code() == FERNCOVE_ERR_TRANSFER)
                    explain_transfer_failure(s, key, refusal);
                throw;
            }
        },
        telling);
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
