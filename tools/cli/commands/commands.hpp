// The sub-commands. Each throws failure or ferncove::error when it fails;
// main() hands those to report_failure(), which prints the failure and what
// had already been done, and gives the exit status.
#pragma once

#include "base/session.hpp"
#include "output/printed_records.hpp"
#include "sync/batches.hpp"
#include "sync/send.hpp"
#include "sync/walk.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ferncove_cli {

void run_info(session &s, const std::optional<std::string> &site);
// list --long: each entry with its type, size and update time (with
// --json, every member the service gave).
struct list_details {
    bool long_form = false;
    size_units sizes = size_units::bytes; // human units where out is a terminal
};
void run_list(session &s, const std::optional<std::string> &dir, const list_details &details = {});

struct upload_options {
    std::vector<std::string> arguments; // FILE or LOCAL=REMOTE
    std::optional<std::string> to_dir;
    batch_limits limits;
};
void run_upload(session &s, const upload_options &options);

// Deletes `paths` in requests of at most `max_bytes` of form each, several
// at once.
void run_delete(session &s, const std::vector<std::string> &paths,
                std::uintmax_t max_bytes = batch_limits{}.max_bytes);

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
    // The folder already open (push --watch), walked from a copy of this
    // descriptor rather than by its path, which only names it; -1: none.
    int open_folder = -1;
    // push --watch: deletions past max_delete are held back (counted in
    // session.done.deletions_held) while the uploads go on, rather than
    // failing the push. Deletions before the uploads (stale paths) past it
    // still fail it.
    bool hold_deletions_over_cap = false;
    // Asked before any deletion is sent: why the folder opened can no
    // longer be pushed (gone, or its path leads elsewhere), when it cannot.
    // The push then fails (local_file) having deleted nothing, so that a
    // folder gone is never taken for one whose files were all deleted.
    std::function<std::optional<std::string>()> folder_left;
};
void run_push(session &s, const push_options &options);
} // namespace ferncove_cli
