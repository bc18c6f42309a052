// The sub-commands. Each throws failure or ferncove::error when it fails;
// main() hands those to report_failure(), which prints the failure and what
// had already been done, and gives the exit status.
#pragma once

#include "failure.hpp"
#include "push_plan.hpp"
#include "retry.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ferncove_cli {

struct global_options {
    bool json = false;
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
};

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
    work_done done;
};

// Prints `message` on err and, when the command may already have changed
// the site (or was stopped by a signal), what it had done: a summary line
// on err and, with --json, an object with "uploaded", "deleted" and
// "error" on out. Gives the exit status for `kind`.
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

struct push_options {
    std::string folder;
    batch_limits limits;
    walk_options walk;
    bool dry_run = false;
    bool delete_missing = false;
    std::size_t max_delete = 20;
};
void run_push(session &s, const push_options &options);

} // namespace ferncove_cli
