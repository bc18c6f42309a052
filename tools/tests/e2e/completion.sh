#!/bin/sh
# Drives the bash completion of ferncove as bash would for a few command
# lines, in a scratch folder, and checks what it offers.
# Usage: completion.sh SCRIPT
set -eu
script=$(realpath "$1")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
mkdir public public2
: >a.txt
: >key

# Prints the completions of LINE (the cursor at its end), one a line, sorted.
# The line is split into words as bash does, "=" being a word of its own.
complete_line() {
    bash -c '
        . "$1"
        COMP_LINE=$2 COMP_POINT=${#2}
        read -ra COMP_WORDS <<<"${2//=/ = }"
        [[ $2 == *" " ]] && COMP_WORDS+=("")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        _ferncove ferncove "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
        printf "%s\n" "${COMPREPLY[@]}" | sort' _ "$script" "$1"
}

failures=0
expect() {
    got=$(complete_line "$1" | tr '\n' ' ')
    if [ "$got" != "$2" ]; then
        echo "FAILED: '$1' offers '$got', expected '$2'" >&2
        failures=$((failures + 1))
    fi
}

expect "ferncove pu" "push "
expect "ferncove --json l" "list "
expect "ferncove push --d" "--delete --dry-run "
expect "ferncove upload --m" "--max-bytes --max-files "
expect "ferncove list --j" "--json "
expect "ferncove list --d" " "
expect "ferncove list --l" "--long "
expect "ferncove --json list -" "--help --json --key-file --long --quiet --retries --verbose --version -h -l -q -v "
expect "ferncove push " "public public2 "
expect "ferncove push pub" "public public2 "
expect "ferncove upload " "a.txt key public public2 "
expect "ferncove --key-file k" "key "
expect "ferncove --key-file=k" "key "
expect "ferncove --key-file=" "a.txt key public public2 "
expect "ferncove --key-file key pu" "push "
expect "ferncove push --jobs " " "
expect "ferncove push public --max-delete " " "
expect "ferncove push public --w" "--watch "
expect "ferncove push public -" "--delete --dry-run --exclude --follow-links --full --help --include-dotfiles --jobs --json --key-file --max-bytes --max-delete --max-files --quiet --retries --settle --verbose --version --watch -L -h -q -v "
expect "ferncove delete --m" "--max-bytes "
expect "ferncove push public --watch --settle " " "
# Names holding spaces or glob characters are offered whole, one a line,
# however the word typed so far is quoted. Each case gives the words of the
# line (the last being completed), as bash hands them to the function.
mkdir "my site" "q*dir"
: >"my key"
: >"q*file"
: >qXfile
complete_words() {
    bash -c '
        . "$1"
        shift
        COMP_WORDS=("$@") COMP_CWORD=$(($# - 1))
        _ferncove ferncove "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
        printf "%s\n" "${COMPREPLY[@]}" | sort' _ "$script" "$@"
}
while IFS='|' read -r line offered; do
    eval "set -- $line"
    got=$(complete_words "$@" | tr '\n' '|')
    got=${got%|}
    [ "$got" = "$offered" ] || {
        echo "FAILED: $line offers '$got', expected '$offered'" >&2
        failures=$((failures + 1))
    }
done <<'CASES'
ferncove push my|my site
ferncove push 'my\ s'|my site
ferncove push "'my s"|my site
ferncove push '"my'|my site
ferncove push 'q*'|q*dir
ferncove push 'q\*'|q*dir
ferncove upload 'q*'|q*dir|q*file
ferncove upload q|q*dir|q*file|qXfile
ferncove upload 'my\ '|my key|my site
ferncove --key-file 'my\ k'|my key
ferncove --key-file = 'my k'|my key
ferncove push public --to ''|
CASES

[ "$failures" -eq 0 ] && echo "completion offers what each command takes"
