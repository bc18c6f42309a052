// The sub-commands. Each throws failure or ferncove::error when it fails;
// main() turns those into one line on stderr and an exit status.
#pragma once

#include "push_plan.hpp"
#include "retry.hpp"

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace ferncove_cli {

struct global_options {
    bool json = false;
    std::optional<std::string> key_file;
    retry_policy retry;
};

struct session {
    global_options options;
    std::ostream &out;
    std::ostream &err;
    sleeper sleep = real_sleep;
    bool progress = false; // draw a progress line on err
};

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
