// How a command's failure is told: on err, with what had been done, and
// with --json as one object on stdout.
#pragma once

#include "base/failure.hpp"
#include "base/session.hpp"

#include <functional>
#include <string>

namespace ferncove_cli {

// Prints `message` on err and, when the command may already have changed
// the site (or was stopped by a signal), a summary line of what it had
// done. With --json, stdout gets one object whatever the failure: "error"
// with the exit status and `message`, after the members json_failure
// says. Gives the exit status for `kind`.
int report_failure(session &s, failure_kind kind, const std::string &message);

// Runs `command` and gives its exit status: 0, or report_failure()'s for
// the failure it threw. std::bad_alloc is passed on.
int run_reported(session &s, const std::function<void(session &)> &command);
} // namespace ferncove_cli
