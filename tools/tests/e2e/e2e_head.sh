# The shared head of the tool's end-to-end tests, each of one area: the
# emulator started with the sites alpha and beta, their keys, and the
# helpers the checks use. Sourced with BUILD set; the test calls finish at
# its end.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../../scripts/emulator-session.sh"

work=$(mktemp -d)
cleanup() {
    stop_emulator
    rm -rf "$work"
}
trap cleanup EXIT

# Runs the tool; keeps its exit status, stdout and stderr for checks.
run() {
    status=0
    fc "$@" >"$work/out" 2>"$work/err" || status=$?
}

expect_status() {
    [ "$status" -eq "$1" ] || fail "$2: exit status $status, expected $1 ($(cat "$work/err"))"
}

SITES="${SITES:-alpha beta}"
start_emulator "$work/state"
# The tool's record of what it pushed stays inside the test's folder.
export XDG_STATE_HOME="$work/xdg"
export FERNCOVE_API_KEY="$(cat "$work/state/keys/alpha.key")"
beta_key="$(cat "$work/state/keys/beta.key" 2>/dev/null || true)"
stored="$work/state/sites/alpha/files"
beta="$work/state/sites/beta/files"

# How many requests of a kind (all, by default) the emulator has answered
# so far, and how many uploads. Each line of the log starts with its time.
emulator_log="$work/state/emulator.log"
requests_logged() {
    grep -c "^[0-9T:.-]*Z ${1:-[A-Z]* /api/}" "$emulator_log" || true
}
uploads_logged() {
    requests_logged 'POST /api/upload'
}
# How many API connections the emulator has accepted so far.
connections_logged() {
    grep -c '^[0-9T:.-]*Z connection ' "$emulator_log" || true
}

# Waits (at most 60 s) until the command succeeds.
await() {
    tries=0
    until "$@"; do
        tries=$((tries + 1))
        [ "$tries" -le 1200 ] || return 1
        sleep 0.05
    done
}

# Whether the output holds a control byte (C0 but the line end, DEL, C1).
holds_control() {
    LC_ALL=C tr -d '\n' <"$1" | LC_ALL=C grep -q "$(printf '[\001-\037\177]')" && return 0
    LC_ALL=C grep -q "$(printf '\302[\200-\237]')" "$1"
}

# Global options work the same after the command as before it.
same_either_side() {
    option=$1
    shift
    run "$option" "$@"
    cp "$work/out" "$work/out.before"
    cp "$work/err" "$work/err.before"
    before_status=$status
    run "$@" "$option"
    [ "$status" -eq "$before_status" ] || fail "$* $option: exit status $status, $before_status before"
    cmp -s "$work/out" "$work/out.before" || fail "$* $option: stdout differs: $(cat "$work/out")"
    cmp -s "$work/err" "$work/err.before" || fail "$* $option: stderr differs: $(cat "$work/err")"
}

# The folders the areas push, each made by the area that needs it.
# A folder with nested files, binary bytes, awkward names and a dot-file.
make_local_site() {
    local_site="$work/site"
    mkdir -p "$local_site/css" "$local_site/img/icons" "$local_site/odd names"
    printf '<h1>home</h1>\n' >"$local_site/index.html"
    printf 'h1{}' >"$local_site/css/main.css"
    head -c 300000 /dev/urandom >"$local_site/img/photo.jpg"
    printf '\000\001\002\377' >"$local_site/img/icons/tiny.ico"
    printf 'a' >"$local_site/odd names/a & b + c%.txt"
    printf 'caf\303\251' >"$local_site/odd names/caf$(printf '\303\251').txt"
    printf 'secret' >"$local_site/.env"
}
# Names an upload cannot carry exactly: a '"', an LF, bytes that are not UTF-8.
make_odd_folder() {
    odd="$work/odd"
    mkdir -p "$odd"
    printf 'x' >"$odd/f.txt"
    printf 'hi' >"$odd/say \"hi\".html"
    printf 'nl' >"$odd/two
lines.html"
    printf 'l1' >"$odd/caf$(printf '\351').txt"
}
# The folder of the push cache's checks: three files, one in a subfolder.
make_rec_folder() {
    rec="$work/rec"
    mkdir -p "$rec/sub"
    printf 'a' >"$rec/a.html"
    printf 'b' >"$rec/sub/b.html"
    printf 'c' >"$rec/c.html"
}

# Runs the tool against the site beta.
beta() { FERNCOVE_API_KEY=$beta_key run "$@"; }

# A run an area needs done before its checks: not a check itself, so a
# failure ends the test at once.
set_up() {
    run "$@"
    [ "$status" -eq 0 ] || { echo "set-up failed: ferncove $* ($(cat "$work/err"))" >&2; exit 1; }
}

# Ends the test: its status says whether every check passed.
finish() {
    if [ "$failures" -ne 0 ]; then
        echo "$failures checks of $1 failed" >&2
        exit 1
    fi
    echo "all checks of $1 passed"
}
