// What can go wrong in a command, the exit status for each kind, and the
// one line of text that tells the user about it.
#pragma once

#include <ferncove.hpp>

#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ferncove_cli {

// The exit statuses; their values are documented in --help and the README
// and must not change.
enum class failure_kind : int {
    usage = 1,             // bad command line (CLI11 reports these)
    request_failed = 2,    // cannot reach the service, or a file is too large for the link
    refused = 3,           // the service refused the request
    unexpected_answer = 4, // an answer that is not what was expected
    local_file = 5,        // a local file or folder that cannot be read
    output_unwritable = 5, // stdout cannot be written (the status it has always had)
    missing_key = 6,       // no usable API key, or the service refused it
    resources = 7,         // out of memory, or no transfer handle
    delete_limit = 8,      // push --delete would remove more than --max-delete files
    site_conflict = 9,     // the site holds a file where push has a folder, or the reverse
    interrupted = 130,     // stopped by SIGINT (128 + its number, as shells report it)
    terminated = 143,      // stopped by SIGTERM
};

constexpr int exit_status(failure_kind kind) {
    return static_cast<int>(kind);
}

// A failure found by the tool itself (not thrown by the library).
class failure : public std::runtime_error {
  public:
    failure(failure_kind kind, const std::string &message)
        : std::runtime_error(message), kind_(kind) {}
    failure_kind kind() const noexcept { return kind_; }

  private:
    failure_kind kind_;
};

// The kind of a library failure; code 3 means a missing key only for upload.
failure_kind kind_of(const ferncove::error &e);

// "info", "list", "delete", "upload".
std::string_view operation_name(ferncove::operation op);

// The one line shown for a library failure, e.g. "list failed: the request
// failed (...)".
std::string describe(const ferncove::error &e);

// What a failure that ends a command says: its kind and its line.
struct told_failure {
    failure_kind kind;
    std::string message;
};

// Runs `work`; none when it returns, else what the failure or the library's
// error it threw says. Any other exception passes through.
std::optional<told_failure> failure_of(const std::function<void()> &work);

// Whether the kind is that of a stop by a signal.
bool is_stop(failure_kind kind);
// "SIGINT" or "SIGTERM", the signal of a stop's kind.
std::string_view stop_signal_name(failure_kind kind);
// The failure of a stop by `signal` (SIGINT: interrupted, any other:
// terminated): "stopped by SIGINT" and then `what_then`.
failure stopped_by(int signal, std::string_view what_then = {});

// One exit status as the tool documents it: the --help text is made from
// these, and the manual page and the README describe the same statuses.
struct exit_status_entry {
    int status;
    // Words that every description of the status holds, in --help, the
    // manual page and the README alike (compared without case).
    std::string_view keyword;
    // Its text in --help, wrapped there.
    std::string_view meaning;
};

// Every exit status, 0 and each failure_kind, in increasing order.
std::span<const exit_status_entry> exit_statuses();

// The table printed at the end of --help, from exit_statuses().
std::string exit_status_help();

} // namespace ferncove_cli
