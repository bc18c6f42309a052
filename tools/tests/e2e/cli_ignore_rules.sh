#!/bin/sh
# The tool against the local emulator: ignore rules (--exclude and
# .ferncoveignore) decide what is sent, --delete keeps what they leave out,
# and a dry run counts what they exclude.
# Usage: cli_ignore_rules.sh BUILD_DIR
BUILD=$1
. "$(cd "$(dirname "$0")" && pwd)/e2e_head.sh"

beta() { FERNCOVE_API_KEY=$beta_key run "$@"; }

# Ignore rules: --exclude and .ferncoveignore, kept by --delete.
rm -rf "$beta"/*
ign="$work/ign"
mkdir -p "$ign/drafts" "$ign/art"
printf 'home' >"$ign/index.html"
printf 'd' >"$ign/drafts/next.html"
printf 'p' >"$ign/art/logo.psd"
printf 'drafts/\n# the sources\n*.psd\n' >"$ign/.ferncoveignore"
mkdir -p "$beta/drafts"
printf 'old draft' >"$beta/drafts/old.html"
beta push "$ign" --include-dotfiles --delete --exclude 'index.*' --dry-run
grep -q ' and delete 0 paths$' "$work/out" || fail "--delete would remove excluded paths: $(cat "$work/out")"
beta push "$ign" --include-dotfiles --delete --exclude '*.txt'
expect_status 0 "push with ignore rules"
[ -f "$beta/index.html" ] || fail "a file the rules do not match was not sent"
for gone in .ferncoveignore drafts/next.html art/logo.psd; do
    [ ! -e "$beta/$gone" ] || fail "$gone was sent though excluded"
done
[ -f "$beta/drafts/old.html" ] || fail "push --delete removed an excluded path"


# A dry run counts what the rules exclude.
beta push "$ign" --include-dotfiles --dry-run --exclude 'index.*'
[ "$(tail -n 1 "$work/out")" = '3 excluded by .ferncoveignore or --exclude' ] ||
    fail "excluded entries are not counted: $(cat "$work/out")"

finish 'ignore rules'
