#!/bin/sh
# Fails unless every option and command that PROGRAM's --help shows, and
# every option of each of its commands' --help, appears in the manual page,
# and unless the page's EXAMPLES run PROGRAM with options it has.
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

# The options that the examples' command lines of PROGRAM give, each one
# that PROGRAM or one of its commands shows.
name=$(basename "$program")
examples=$(printf '%s\n' "$text" | awk '/^EXAMPLES$/ { on = 1; next } /^[^[:space:]]/ { on = 0 } on')
runs=$(printf '%s\n' "$examples" | grep -E "^[[:space:]]*$name([[:space:]]|\$)" || true)
[ -n "$runs" ] || { echo "FAILED: $page has no EXAMPLES that run $name" >&2; exit 1; }
known=$({
    printf '%s\n' "$help" | help_options
    for command in $commands; do "$program" "$command" --help | help_options; done
})
unknown=0
for option in $(printf '%s\n' "$runs" | grep -oE -- "(^|[[:space:]])--?[[:alnum:]][-[:alnum:]]*" | sed 's/^[[:space:]]*//'); do
    printf '%s\n' "$known" | grep -qxF -- "$option" || {
        echo "FAILED: an example gives $option, which $name does not show" >&2
        unknown=$((unknown + 1))
    }
done
[ "$checked" -gt 0 ] && [ "$missing" -eq 0 ] && [ "$unknown" -eq 0 ]
