#!/bin/sh
# The README's deploy from CI: each run on a fresh machine (a new HOME, so
# a new state folder and no record of what was pushed), the key in a file
# of mode 600 outside the pushed folder, `ferncove push public --delete`.
# The second run sends nothing: the site's listing says what it holds.
# Usage: cli_ci_deploy.sh BUILD_DIR
BUILD=$(cd "$1" && pwd) # the job runs in its checkout
. "$(cd "$(dirname "$0")" && pwd)/e2e_head.sh"

# The checkout: the built site in public/, beside other files of the job.
checkout="$work/checkout"
mkdir -p "$checkout/public/css" "$checkout/public/img"
printf '<h1>home</h1>\n' >"$checkout/public/index.html"
printf '<p>about</p>\n' >"$checkout/public/about.html"
printf 'h1{}' >"$checkout/public/css/main.css"
head -c 20000 /dev/zero | tr '\0' 'x' >"$checkout/public/img/big.txt"
printf 'build: make\n' >"$checkout/ci.yml"

# The CI's secret, written as the job writes it: mode 600, outside public/.
key_file="$work/secret/ferncove.key"
mkdir -p "$work/secret"
(umask 077 && printf '%s\n' "$FERNCOVE_API_KEY" >"$key_file")
unset FERNCOVE_API_KEY XDG_STATE_HOME

# An old file the site holds and public/ does not: --delete removes it.
printf 'old' >"$work/old.txt"
FERNCOVE_API_KEY=$(cat "$key_file") set_up upload "$work/old.txt=old.txt"

deploy() {
    home="$work/home-$1"
    [ ! -e "$home" ] || { echo "set-up failed: $home is not fresh" >&2; exit 1; }
    mkdir -p "$home"
    status=0
    (cd "$checkout" && HOME=$home fc --json --key-file "$key_file" push public --delete) \
        >"$work/out" 2>"$work/err" || status=$?
}

deploy first
expect_status 0 "the first deploy"
[ -e "$stored/index.html" ] && [ -e "$stored/img/big.txt" ] || fail "the first deploy stored nothing"
[ ! -e "$stored/old.txt" ] || fail "the first deploy left old.txt"
[ ! -e "$stored/ci.yml" ] || fail "a file outside public/ was sent"
[ -n "$(ls -A "$work/home-first/.local/state/ferncove")" ] || fail "the first deploy kept no record"

uploads_before=$(uploads_logged)
deploy second
expect_status 0 "the second deploy"
[ "$(uploads_logged)" -eq "$uploads_before" ] ||
    fail "the second deploy sent $(($(uploads_logged) - uploads_before)) uploads"
# The --json summary, without its white space.
summary() { tr -d ' \n' <"$work/out"; }
summary | grep -q '"uploaded":\[\]' || fail "the second deploy uploaded: $(cat "$work/out")"
for name in index.html about.html css/main.css img/big.txt; do
    grep -q "\"$name\"" "$work/out" || fail "$name not reported unchanged: $(cat "$work/out")"
done
summary | grep -q '"deleted":\[\]' || fail "the second deploy deleted: $(cat "$work/out")"

# A file changed since: the third deploy, fresh again, sends it alone.
printf 'h1{color:red}' >"$checkout/public/css/main.css"
uploads_before=$(uploads_logged)
deploy third
expect_status 0 "the third deploy"
[ "$(uploads_logged)" -eq $((uploads_before + 1)) ] ||
    fail "the third deploy sent $(($(uploads_logged) - uploads_before)) uploads"
summary | grep -q '"uploaded":\["css/main.css"\]' ||
    fail "the third deploy did not send css/main.css alone: $(cat "$work/out")"
cmp -s "$checkout/public/css/main.css" "$stored/css/main.css" || fail "css/main.css not stored"

finish cli_ci_deploy
