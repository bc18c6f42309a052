#!/bin/sh
# What the tool prints against the local emulator: texts from the service
# never raw, --quiet and --verbose, versions, --json for every failure, dry
# runs and what is left out.
# Usage: cli_output.sh BUILD_DIR
BUILD=$1
. "$(cd "$(dirname "$0")" && pwd)/e2e_head.sh"

make_local_site
make_odd_folder
make_rec_folder

# ---------------------------------------------------------------------------
# Texts from the service never reach the terminal raw; JSON keeps them exact.
rm -rf "$beta"/*
printf 't' >"$beta/$(printf 'title\033]0;pwned\007.html')"
printf 'c' >"$beta/$(printf 'clear\033[2J.html')"
printf 'n' >"$beta/two
lines.html"
printf 'c1' >"$beta/$(printf 'c1\302\233x.html')"
FERNCOVE_API_KEY=$beta_key run list
expect_status 0 "list of awkward names"
holds_control "$work/out" && fail "list wrote a control byte: $(od -c "$work/out" | head)"
for line in '"title\033]0;pwned\a.html"' '"clear\033[2J.html"' '"two\nlines.html"' '"c1\302\233x.html"'; do
    grep -qxF "$line" "$work/out" || fail "list does not show $line: $(cat "$work/out")"
done
FERNCOVE_API_KEY=$beta_key run --json list
grep -qF '"title\u001B]0;pwned\u0007.html"' "$work/out" || grep -qF '"title\u001b]0;pwned\u0007.html"' "$work/out" ||
    fail "JSON does not keep the exact name: $(cat "$work/out")"
FERNCOVE_API_KEY=$beta_key run push "$odd" --dry-run
holds_control "$work/err" && fail "skipped names wrote a control byte"

# list --long: a folder marked "d", a file's size in bytes (stdout is no
# terminal here), the update time the service gave, in UTC, names quoted;
# with --json every member the listing gave, the SHA-1 of what was sent.
rm -rf "$beta"/*
long_site="$work/long-site"
mkdir -p "$long_site/_downloads"
printf '0123456789' >"$long_site/_downloads/ten.bin"
beta -q push "$long_site"
expect_status 0 "push for list -l"
# A name the service does not take from an upload, put there behind its back.
awkward=$(printf 'clear\033[2J.html')
printf 'c' >"$beta/$awkward"
utc_stamp() { date -u -d "@$(stat -c %Y "$1")" '+%Y-%m-%d %H:%M:%S'; }
stamp=$(utc_stamp "$beta/_downloads/ten.bin")
beta list -l
expect_status 0 "list -l"
holds_control "$work/out" && fail "list -l wrote a control byte: $(od -c "$work/out" | head)"
for line in "d   -  $(utc_stamp "$beta/_downloads")  _downloads" "-  10  $stamp  _downloads/ten.bin" \
    "-   1  $(utc_stamp "$beta/$awkward")  \"clear\\033[2J.html\""; do
    grep -qxF -- "$line" "$work/out" || fail "list -l does not show '$line': $(cat "$work/out")"
done
beta list --long _downloads
[ "$(cat "$work/out")" = "-  10  $stamp  _downloads/ten.bin" ] ||
    fail "list --long _downloads: $(cat "$work/out")"
beta --json list -l _downloads
ten_sha1=$(sha1sum "$long_site/_downloads/ten.bin" | cut -d' ' -f1)
for member in '"path": "_downloads/ten.bin"' '"size": 10' "\"sha1_hash\": \"$ten_sha1\"" \
    '"is_directory": false' '"updated_at": "'; do
    grep -qF "$member" "$work/out" || fail "list -l --json lacks $member: $(cat "$work/out")"
done


# ---------------------------------------------------------------------------
# Output: quiet, versions.
beta -q push "$rec" --full
expect_status 0 "push --quiet"
[ ! -s "$work/out" ] && [ ! -s "$work/err" ] || fail "--quiet printed: $(cat "$work/out" "$work/err")"
beta -q push "$work/no-such-folder"
expect_status 5 "push --quiet of a missing folder"
[ -s "$work/err" ] || fail "--quiet hid an error"
run --version
for line in '^ferncove [0-9]' '^libferncove [0-9]+\.[0-9]+\.[0-9]+$' '^libcurl [0-9]' '^jansson [0-9]'; do
    grep -Eq "$line" "$work/out" || fail "--version lacks $line: $(cat "$work/out")"
done

# The usage line names the tool, not the path it was started by.
run --help
expect_status 0 "--help"
grep -qx 'Usage: ferncove \[OPTIONS\] \[SUBCOMMAND\]' "$work/out" || fail "--help usage line: $(grep Usage "$work/out")"

# ---------------------------------------------------------------------------
# --json prints exactly one JSON value for every run: on a failure, the
# command's own members (empty when nothing was done) and "error" with the
# exit status and the message said on stderr. Read by its parse.
probe() {
    "$BUILD/tools/cli/tests/ferncove_json_probe" "$@" <"$work/out"
}
# Each line: the members expected, then the arguments (as shell words).
while IFS= read -r line; do
    eval "set -- $line"
    members=$1
    shift
    run --json --retries 0 "$@" </dev/null
    [ "$status" -ne 0 ] || fail "--json $*: succeeded"
    [ "$(probe --keys)" = "$members" ] || fail "--json $*: members '$(probe --keys)', not '$members': $(cat "$work/out")"
    [ "$(probe error.status)" = "$status" ] || fail "--json $*: error.status is not the exit status $status"
    said=$(tail -n 1 "$work/err" | sed 's/^ferncove: //')
    [ "$(probe error.message)" = "\"$said\"" ] || fail "--json $*: error.message is not '$said': $(cat "$work/out")"
done <<'CASES'
error info nosuchsite
'error' push
'error' push "$rec" --jobs 17
'error' bogus
'error' --key-file "$work/no-such-key" list
'uploaded deleted error' delete nosuch.html
'uploaded deleted error' upload "$rec/no-such-file.html"
CASES
for key in wrong ''; do
    while IFS= read -r line; do
        eval "set -- $line"
        members=$1
        shift
        FERNCOVE_API_KEY=$key run --json --retries 0 "$@"
        [ "$status" -ne 0 ] || fail "--json $* with the key '$key': succeeded"
        [ "$(probe --keys)" = "$members" ] ||
            fail "--json $* with the key '$key': members '$(probe --keys)', not '$members': $(cat "$work/out")"
        [ "$(probe error.status)" = "$status" ] || fail "--json $* with the key '$key': error.status is not $status"
    done <<'CASES'
error list
error list img
'uploaded deleted error' delete index.html
'uploaded deleted error' upload "$rec/a.html"
'uploaded unchanged deleted error' push "$rec"
'requests delete unchanged skipped error' push --dry-run "$rec"
CASES
done

# ---------------------------------------------------------------------------
# A dry run shows what changes: unchanged files are counted, and listed
# with -v; -q prints the changes alone.
printf 'C' >"$rec/c.html"
beta push "$rec" --dry-run
expect_status 0 "dry run after one change"
printf '%s\n' 'request 1: 1 file, 1 B' '  upload c.html (1 B)' \
    'would upload 1 file (1 B) in 1 request, leave 2 unchanged and delete 0 paths' >"$work/expected"
cmp -s "$work/expected" "$work/out" || fail "dry run after one change: $(cat "$work/out")"
beta -v push "$rec" --dry-run
grep -qx '  unchanged sub/b.html' "$work/out" || fail "dry run -v does not show unchanged: $(cat "$work/out")"
beta -q push "$rec" --dry-run
[ "$(cat "$work/out")" = '  upload c.html (1 B)' ] || fail "dry run -q: $(cat "$work/out")"
[ ! -s "$work/err" ] || fail "dry run -q: stderr $(cat "$work/err")"

# What is left out is counted, with the way to send it; listed with -v and
# in the dry run's JSON.
run push "$local_site" --dry-run
expect_status 0 "dry run of a folder with a dot-file"
[ "$(tail -n 1 "$work/out")" = '1 dot-file left out (--include-dotfiles sends it)' ] ||
    fail "the dot-file is not counted: $(cat "$work/out")"
grep -q '\.env' "$work/err" && fail "a dot-file is listed without -v: $(cat "$work/err")"
run -v push "$local_site" --dry-run
grep -qx 'ferncove: skipped .env: a dot-file (--include-dotfiles sends it)' "$work/err" ||
    fail "-v does not list the dot-file: $(cat "$work/err")"
run --json push "$local_site" --dry-run
[ "$(probe skipped)" = '[{"path":".env","reason":"a dot-file (--include-dotfiles sends it)"}]' ] ||
    fail "the dry run's JSON does not hold the dot-file: $(cat "$work/out")"
run push "$local_site"
expect_status 0 "push of a folder with a dot-file"
[ "$(tail -n 1 "$work/out")" = '1 dot-file left out (--include-dotfiles sends it)' ] ||
    fail "the push's summary does not count the dot-file: $(cat "$work/out")"
beta push "$odd" --dry-run
[ "$(tail -n 1 "$work/out")" = '3 names that cannot be carried' ] ||
    fail "names that cannot be carried are not counted: $(cat "$work/out")"

# A folder the site does not hold lists nothing, and says so on stderr.
run list nosuchdir
expect_status 0 "list of a folder the site does not hold"
[ ! -s "$work/out" ] || fail "list nosuchdir: stdout $(cat "$work/out")"
[ "$(cat "$work/err")" = 'ferncove: no files under nosuchdir' ] || fail "list nosuchdir: stderr $(cat "$work/err")"
run --json list nosuchdir
probe && [ "$(tr -d ' \n' <"$work/out")" = '[]' ] && [ ! -s "$work/err" ] ||
    fail "--json list nosuchdir: $(cat "$work/out" "$work/err")"
run -q list nosuchdir
[ ! -s "$work/err" ] || fail "-q list nosuchdir: stderr $(cat "$work/err")"


finish "the output"
