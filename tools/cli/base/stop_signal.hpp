// SIGINT and SIGTERM stop a command between requests rather than inside
// one: a request cut off half-way leaves the site in a state the tool could
// not report. The first such signal is noted; a second one ends the process
// at once, for a user who cannot wait for the request in progress.
#pragma once

#include <chrono>

namespace ferncove_cli {

// Installs the handlers. A signal that was ignored when the process started
// (as for a background job started with `nohup`) stays ignored.
void catch_stop_signals();

// The first stop signal received, or 0.
int stop_signal_received() noexcept;

// A descriptor that becomes readable once a stop signal has been received,
// for a wait in poll(2); -1 when catch_stop_signals() could not make it.
int stop_signal_descriptor() noexcept;

// Sleeps for `pause`, or until a stop signal has been received.
void sleep_unless_stopped(std::chrono::milliseconds pause);

} // namespace ferncove_cli
