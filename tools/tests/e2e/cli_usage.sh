#!/bin/sh
# The tool's command line against the local emulator: usage errors, a
# half-set environment, numbers, global options on either side of the
# command, key files, names after --.
# Usage: cli_usage.sh BUILD_DIR
BUILD=$1
. "$(cd "$(dirname "$0")" && pwd)/e2e_head.sh"

# Each command's --help lists the global options, which may follow the
# command: all of those of the tool's own --help but its help and version.
. "$here/cli11_help.sh"
global=$(fc --help | help_options | grep -vxE -- '-h|--help|--version' | sort)
[ -n "$global" ] || fail "--help lists no options"
for command in $(fc --help | help_commands); do
    listed=$(fc "$command" --help | help_section 'Global options (before or after the command)' |
        sed -n 's/^  \(-[^ ]*\).*/\1/p' | tr ',' '\n' | sort)
    [ "$listed" = "$global" ] || fail "$command --help: global options '$listed', expected '$global'"
done

# The site alpha holds the folder that the checks list and push again.
make_local_site
set_up push "$local_site"

# ---------------------------------------------------------------------------
# The command line: usage errors, numbers, global options after the command.
# A usage error exits 1 with its reason on stderr, prints nothing on
# stdout and sends nothing. Each line: a part of the reason, then the
# arguments (read as shell words).
before=$(requests_logged)
while IFS= read -r line; do
    eval "set -- $line"
    reason=$1
    shift
    run "$@" </dev/null
    expect_status 1 "usage error: $*"
    case " $* " in
    *" --json "*) [ "$("$BUILD/tools/cli/tests/ferncove_json_probe" error.status <"$work/out")" = 1 ] ||
        fail "usage error $*: no JSON error on stdout: $(cat "$work/out")" ;;
    *) [ ! -s "$work/out" ] || fail "usage error $*: printed on stdout: $(cat "$work/out")" ;;
    esac
    grep -qF -- "ferncove: $reason" "$work/err" || fail "usage error $*: reason: $(cat "$work/err")"
done <<'CASES'
'unexpected argument --bogus' --bogus list
'unexpected argument --bogus' list --bogus
'unexpected argument --dryrun; did you mean --dry-run?' push "$local_site" --dryrun
'unexpected argument --jsno; did you mean --json?' list --jsno
'unexpected argument --max-del; did you mean --max-delete?' push "$local_site" --max-del
'unexpected argument --dry-run' list --dry-run
'unexpected argument --jobs: it is an option of push, so it goes after push' --jobs 2 push "$local_site"
'unknown command psuh; did you mean push?' psuh "$local_site"
'unknown command uplod; did you mean upload?' --json uplod x
'--key-file: 1 required FILE missing' --key-file
'--key-file: 1 required FILE missing' list --key-file
'--max-files: 1 required' push "$local_site" --max-files
'--to: 1 required DIR missing' upload --to
'FILE is required' upload
'DIR is required' push
'PATH is required' delete
'--retries: needs a whole number, 0 to 10, not x' --retries x list
'--retries: needs a whole number, 0 to 10, not -1' --retries -1 list
'--retries: needs a whole number, 0 to 10, not 11' list --retries 11
'--max-delete: needs a whole number, 0 or more, not -1' push "$local_site" --delete --max-delete=-1
'--max-delete: needs a whole number' push "$local_site" --delete --max-delete -5
'--max-delete: needs a whole number' push "$local_site" --delete --max-delete 99999999999999999999
'--max-files: needs a whole number, 1 to 100000, not -1' push "$local_site" --max-files -1
'--max-files: needs a whole number' push "$local_site" --max-files 0x10
'--max-files: needs a whole number, 1 to 100000, not 0' push "$local_site" --max-files 0
'--max-bytes: needs a byte count' push "$local_site" --max-bytes -8MiB
'--max-bytes: needs a byte count' push "$local_site" --max-bytes 8Q
'--max-bytes: needs a byte count' push "$local_site" --max-bytes 1.5M
'--max-bytes: needs a byte count' upload "$local_site/index.html" --max-bytes 0K
'--jobs: needs a whole number, 1 to 16, not 17' push "$local_site" --jobs 17
'--quiet excludes --verbose' -q -v list
'--quiet excludes --verbose' list -q --verbose
'unknown command bogus (the commands are info' bogus
'a command is required' --json
'unexpected argument b' list a b
'unexpected argument beta' info alpha beta
'unexpected argument' push "$local_site" "$local_site"
'info needs a SITE' info
CASES
[ "$(requests_logged)" -eq "$before" ] || fail "a usage error sent a request"

# A half-set environment: a steering variable set while the preload does
# not take the tool's transfers is refused before anything is read or
# sent. Without a key, a tool that went on would stop at the key, still
# before any request. Each line: the variable named, then the settings.
before=$(requests_logged)
while read -r named settings; do
    status=0
    # shellcheck disable=SC2086
    env -u FERNCOVE_API_KEY -u FERNCOVE_CONNECT_TO -u FERNCOVE_CAINFO -u LD_PRELOAD \
        ASAN_OPTIONS="${ASAN_OPTIONS:-}${ASAN_OPTIONS:+:}verify_asan_link_order=0" $settings \
        "$BUILD/tools/cli/ferncove" list >"$work/out" 2>"$work/err" || status=$?
    expect_status 1 "half-set environment $settings"
    preload=$(printf '%s\n' "$settings" | sed -n 's/.*LD_PRELOAD=\([^ ]*\).*/\1/p')
    grep -qxF "ferncove: $named is set but the steering preload is not loaded (LD_PRELOAD=$preload): refusing to contact the real service" "$work/err" ||
        fail "half-set environment $settings: $(cat "$work/err")"
done <<CASES
FERNCOVE_CONNECT_TO FERNCOVE_CONNECT_TO=$FERNCOVE_CONNECT_TO
FERNCOVE_CONNECT_TO FERNCOVE_CONNECT_TO=$FERNCOVE_CONNECT_TO FERNCOVE_CAINFO=$FERNCOVE_CAINFO
FERNCOVE_CAINFO FERNCOVE_CAINFO=$FERNCOVE_CAINFO
FERNCOVE_CONNECT_TO FERNCOVE_CONNECT_TO=$FERNCOVE_CONNECT_TO LD_PRELOAD=libz.so.1
CASES
[ "$(requests_logged)" -eq "$before" ] || fail "a half-set environment sent a request"

# --max-bytes with each unit, where it takes effect: two files of half the
# bound share a request, and a byte less splits them. Each line: the files'
# size, the bound, the requests.
bytes="$work/bytes"
mkdir -p "$bytes"
while read -r size bound requests; do
    head -c "$size" /dev/zero >"$bytes/a.bin"
    head -c "$size" /dev/zero >"$bytes/b.bin"
    run push "$bytes" --dry-run --max-bytes "$bound"
    expect_status 0 "--max-bytes $bound"
    [ "$(grep -c '^request ' "$work/out")" -eq "$requests" ] ||
        fail "--max-bytes $bound with two files of $size B: $(cat "$work/out")"
done <<'CASES'
512 1024 1
512 1023 2
512 1024B 1
512 1023b 2
512 1K 1
512 1k 1
512 1KB 1
512 1kb 1
512 1KiB 1
512 1kIB 1
524288 1M 1
524288 1MB 1
524288 1MiB 1
524288 1mib 1
524288 1048575 2
524288 1023K 2
524288 1G 1
524288 1T 1
CASES
# The bound goes up to 1 TiB exactly, in any unit: G and T are whole
# powers of 1024 too.
for bound in 1T 1TiB 1tb 1024G 1024GiB 1048576M 1073741824K 1099511627776B; do
    run push "$bytes" --dry-run --max-bytes "$bound"
    expect_status 0 "--max-bytes $bound, the largest"
done
for bound in 2T 1025G 1048577M 1073741825K 1099511627777; do
    run push "$bytes" --dry-run --max-bytes "$bound"
    expect_status 1 "--max-bytes $bound, past the largest"
done
# upload takes it the same way.
before=$(uploads_logged)
run upload "$bytes/a.bin" "$bytes/b.bin" --max-bytes 1023K
expect_status 0 "upload --max-bytes 1023K"
[ "$(uploads_logged)" -eq $((before + 2)) ] || fail "upload --max-bytes 1023K took other than 2 requests"

# Global options work the same after the command as before it.
# (same_either_side, in e2e_head.sh)
same_either_side --json list img
grep -qx '  "img/icons/tiny.ico",\{0,1\}' "$work/out" || fail "list --json: $(cat "$work/out")"
same_either_side -q push "$bytes" --full
expect_status 0 "push -q"
[ ! -s "$work/out" ] && [ ! -s "$work/err" ] || fail "push -q: $(cat "$work/out" "$work/err")"
same_either_side --verbose push "$bytes" --full
grep -qx 'ferncove: request 1: 2 files, 1.0 MiB: uploaded' "$work/err" || fail "push --verbose: $(cat "$work/err")"
printf '%s\n' "$FERNCOVE_API_KEY" >"$work/key"
# The file's key goes before the variable's.
FERNCOVE_API_KEY=wrong same_either_side --key-file="$work/key" list img
expect_status 0 "list --key-file"
# A key file other users can read is used, with a warning (not with -q);
# a private one, or one the shell opened on stdin, without.
chmod 644 "$work/key"
run --key-file "$work/key" list img
expect_status 0 "list with a key file of mode 0644"
grep -qxF "ferncove: warning: the key file $work/key can be read by other users (mode 0644); make it yours alone with chmod 600" "$work/err" ||
    fail "a key file of mode 0644: stderr '$(cat "$work/err")'"
run -q --key-file "$work/key" list img
[ ! -s "$work/err" ] || fail "-q and a key file of mode 0644: stderr '$(cat "$work/err")'"
run --key-file /dev/stdin list img <"$work/key"
expect_status 0 "list --key-file /dev/stdin"
[ ! -s "$work/err" ] || fail "--key-file /dev/stdin: stderr '$(cat "$work/err")'"
# A pipe, as from `cat key |` or a password store, is read the same way,
# with no word of rights: a pipe has none of a file's.
chmod 644 "$work/key"
status=0
cat "$work/key" | fc --key-file /dev/stdin list img >"$work/out" 2>"$work/err" || status=$?
expect_status 0 "cat key | list --key-file /dev/stdin"
[ ! -s "$work/err" ] || fail "a key from a pipe: stderr '$(cat "$work/err")'"
if command -v bash >/dev/null; then
    status=0
    # fc's steering, in a shell that has process substitution.
    STEER=$STEER FC_BIN=${TOOL:-$BUILD/tools/cli/ferncove} bash -c \
        'ASAN_OPTIONS="${ASAN_OPTIONS:-}${ASAN_OPTIONS:+:}verify_asan_link_order=0" \
            LD_PRELOAD="$STEER" "$FC_BIN" --key-file <(cat "$1") list img' sh "$work/key" \
        >"$work/out" 2>"$work/err" || status=$?
    expect_status 0 "list --key-file <(cat key)"
    [ ! -s "$work/err" ] || fail "a key from a process substitution: stderr '$(cat "$work/err")'"
fi
run --key-file "$work" list img
expect_status 5 "list --key-file FOLDER"
grep -qF "cannot read the key file $work: it is a folder" "$work/err" ||
    fail "a folder as the key file: stderr '$(cat "$work/err")'"
chmod 600 "$work/key"
run --key-file "$work/key" list img
expect_status 0 "list with a key file of mode 0600"
[ ! -s "$work/err" ] || fail "a key file of mode 0600: stderr '$(cat "$work/err")'"
# A file larger than any key is refused by name before anything is sent.
head -c 4097 /dev/zero | tr '\000' k >"$work/big.key"
before=$(requests_logged)
run --key-file "$work/big.key" list
expect_status 6 "list with a key file of 4097 bytes"
grep -qF "unusable API key: the key file $work/big.key is larger than 4096 bytes" "$work/err" ||
    fail "a key file of 4097 bytes: stderr '$(cat "$work/err")'"
[ "$(requests_logged)" -eq "$before" ] || fail "a key file of 4097 bytes: a request was sent"
status=0
cat "$work/big.key" | fc --key-file /dev/stdin list >"$work/out" 2>"$work/err" || status=$?
expect_status 6 "list with a key of 4097 bytes from a pipe"
grep -qF "unusable API key: the key file /dev/stdin is larger than 4096 bytes" "$work/err" ||
    fail "a key of 4097 bytes from a pipe: stderr '$(cat "$work/err")'"
[ "$(requests_logged)" -eq "$before" ] || fail "a key of 4097 bytes from a pipe: a request was sent"
# After --, a leading dash is a name.
printf 'dash' >"$work/-dash.html"
run upload -- "$work/-dash.html"
expect_status 0 "upload -- -dash.html"
[ "$(cat "$stored/-dash.html")" = dash ] || fail "upload -- -dash.html did not store it"
run delete -- -dash.html
expect_status 0 "delete -- -dash.html"
[ ! -e "$stored/-dash.html" ] || fail "delete -- -dash.html left it"
run info alpha
expect_status 0 "info alpha"
grep -q '^site: *alpha$' "$work/out" || fail "info alpha: $(cat "$work/out")"
run --version
expect_status 0 "--version"
grep -q '^ferncove [0-9]' "$work/out" || fail "--version: $(cat "$work/out")"


finish "the command line"
