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

. "$(dirname "$0")/cli11_help.sh"

missing=0 checked=0
check() {
    checked=$((checked + 1))
    printf '%s\n' "$text" | grep -qE -- "(^|[^-[:alnum:]])$1([^-[:alnum:]]|\$)" || {
        echo "FAILED: $2 shows $1, the page does not" >&2
        missing=$((missing + 1))
    }
}

help=$("$program" --help)
commands=$(printf '%s\n' "$help" | help_commands)
for option in $(printf '%s\n' "$help" | help_options); do check "$option" "--help"; done
for command in $commands; do
    check "$command" "--help"
    for option in $("$program" "$command" --help | help_options); do
        check "$option" "$command --help"
    done
done
echo "$checked names from --help looked up in $page, $missing missing"
[ "$checked" -gt 0 ] && [ "$missing" -eq 0 ]
