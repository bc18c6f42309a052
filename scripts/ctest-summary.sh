#!/bin/sh
# What scripts/test.sh shows of a test run, from the log ctest wrote with
# --output-log (and outputOnFailure): each test that failed, its status
# line and its whole output; then the totals, with the tests skipped and
# those that failed. No line for a test that passed.
#   ctest-summary.sh LOG
set -eu
log=$1

awk '
    function status_line(line) { return line ~ /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / }
    /^ *Start +[0-9]+: / { showing = 0; next }
    status_line($0) {
        showing = 0
        if ($0 !~ / Passed +[0-9.]+ sec$|\*\*\*Skipped|Not Run \(Disabled\)/) {
            line = $0
            sub(/ \.\.\.+ */, " ", line) # the dots that pad every name to the longest
            print line
            showing = 1
        }
        next
    }
    /tests passed, .* tests failed out of / { showing = 0; totals = 1 }
    /^Label Time Summary:/ { labels = 1; next }
    labels && /^$/ { labels = 0; next }
    labels { next }
    /^\[[A-Z_]+\] *$/ { next }
    showing || (totals && !/^$/) { print }
' "$log"
