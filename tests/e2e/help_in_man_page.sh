#!/bin/sh
# Fails unless every option and command that PROGRAM's --help shows, and
# every option of each of its commands' --help, appears in the manual page.
# Usage: help_in_man_page.sh PROGRAM PAGE
set -eu
program=$1
page=$2
# Wide enough that no line of the page is broken inside an option's name.
text=$(LC_ALL=C.UTF-8 MANWIDTH=1000 man -E UTF-8 -l "$page" 2>/dev/null | col -b)
[ -n "$text" ] || { echo "FAILED: $page renders empty" >&2; exit 1; }

# The lines of one section of CLI11's help ("Options:", "Subcommands:").
section() {
    awk -v head="$1:" '$0 == head { on = 1; next } /^[^ ]/ { on = 0 } on'
}
# The option names of an "Options:" section: "  -q,--quiet Excludes: ..."
options() {
    section Options | sed -n 's/^  \(-[^ ]*\).*/\1/p' | tr ',' '\n'
}

missing=0 checked=0
check() {
    checked=$((checked + 1))
    printf '%s\n' "$text" | grep -qE -- "(^|[^-[:alnum:]])$1([^-[:alnum:]]|\$)" || {
        echo "FAILED: $2 shows $1, the page does not" >&2
        missing=$((missing + 1))
    }
}

help=$("$program" --help)
commands=$(printf '%s\n' "$help" | section Subcommands | awk '{ print $1 }')
for option in $(printf '%s\n' "$help" | options); do check "$option" "--help"; done
for command in $commands; do
    check "$command" "--help"
    for option in $("$program" "$command" --help | options); do
        check "$option" "$command --help"
    done
done
echo "$checked names from --help looked up in $page, $missing missing"
[ "$checked" -gt 0 ] && [ "$missing" -eq 0 ]
