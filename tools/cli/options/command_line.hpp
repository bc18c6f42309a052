// The command line as CLI11 reads it: each option and command of the
// option table declared and bound to its value.
#pragma once

#include "base/session.hpp"
#include "commands/commands.hpp"
#include "watch/push_watch.hpp"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ferncove_cli {

struct command_line {
    global_options options;
    std::optional<std::string> site;
    std::optional<std::string> list_dir;
    list_details list;
    upload_options upload;
    std::vector<std::string> delete_paths;
    std::uintmax_t delete_max_bytes = batch_limits{}.max_bytes;
    push_options push;
    watch_options watch;
    bool settle_given = false;
};

// Declares on `app` every option and command of tool_options() and
// tool_commands(), in their order, each bound to its place in `cl`; a
// command's --help also lists the global options, which may follow it.
// `versions` is the text of --version.
void declare_command_line(CLI::App &app, command_line &cl,
                          const std::function<std::string()> &versions);

} // namespace ferncove_cli
