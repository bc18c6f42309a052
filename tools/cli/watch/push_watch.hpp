// push --watch: one push, then a push again each time the folder has
// changed and been quiet for a moment. Each round is a whole push (walk,
// record, listing, plan, send): the record makes an unchanged file cost a
// look at its identity, so a full walk per round never misses a change,
// and the folder's watch only decides when a round runs.
#pragma once

#include "commands/commands.hpp"

#include <chrono>

namespace ferncove_cli {

// A round runs at the latest this many settle times after the first
// change it gathers, however busy the folder stays.
inline constexpr int gathering_settles = 20;

struct watch_options {
    bool enabled = false;
    // Changes are gathered until the folder has been quiet this long.
    std::chrono::milliseconds settle{200};
    // After a failed round, the next one runs at the next change or after
    // this pause, doubled at each failure in a row up to most_backoff.
    std::chrono::milliseconds first_backoff{1000};
    std::chrono::milliseconds most_backoff{60000};
    // While some folder cannot be watched, rounds also run this long apart,
    // doubled after each round that found nothing up to most_rescan.
    std::chrono::milliseconds first_rescan{2000};
    std::chrono::milliseconds most_rescan{30000};
};

// The settle times --settle takes, in milliseconds.
inline constexpr long least_settle_ms = 10;
inline constexpr long most_settle_ms = 60000;

// Runs the watch until a stop signal (`stop_wakeup` becomes readable, and
// s.stop_signal() names the signal), its normal end; or a wrong key, a
// missing API key, a folder that cannot be opened at the start, or a
// failure of the command line or of resources. Every other failed round
// is told and tried again; a folder that leaves its path is waited for
// (nothing sent or deleted meanwhile) and watched again once it, or a
// folder made again as it was, is back. Starts with "watching DIR" on
// s.err; each round prints one line on s.out naming what it changed (a
// round that changed nothing, but the first, prints none); the end prints
// the failure and a summary of the whole watch on s.err, and with --json
// one object with "watch" and "stopped_by" (or "error") on s.out. Gives
// the exit status.
int watch_push(session &s, const push_options &push, const watch_options &watch, int stop_wakeup);

} // namespace ferncove_cli
