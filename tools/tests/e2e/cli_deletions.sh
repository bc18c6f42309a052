#!/bin/sh
# The tool against the local emulator: what push --delete keeps and
# removes, and deletions in requests of as many names as --max-bytes of form
# holds.
# Usage: cli_deletions.sh BUILD_DIR
BUILD=$1
. "$(cd "$(dirname "$0")" && pwd)/e2e_head.sh"

# ---------------------------------------------------------------------------
# push --delete keeps what it promises to keep, and the folders above it.
del_site="$work/del-site"
mkdir -p "$del_site/blog" "$del_site/media" "$del_site/old/deep"
printf 'home' >"$del_site/index.html"
printf 'post' >"$del_site/blog/post.html"
printf 'draft' >"$del_site/blog/.draft"
printf 'movie' >"$del_site/media/movie.mp4"
printf 'a' >"$del_site/old/a.html"
printf 'b' >"$del_site/old/deep/b.html"
FERNCOVE_API_KEY=$beta_key run push "$del_site" --include-dotfiles
expect_status 0 "push with dot-files"
rm -r "$del_site/blog/post.html" "$del_site/old"
rm "$del_site/media/movie.mp4"
ln -s missing.mp4 "$del_site/media/movie.mp4"
FERNCOVE_API_KEY=$beta_key run push "$del_site" --delete --dry-run
expect_status 0 "push --delete --dry-run"
grep '^  delete ' "$work/out" >"$work/shown"
printf '  delete %s\n' old/deep/b.html blog/post.html old/a.html old/deep old >"$work/expected"
cmp -s "$work/expected" "$work/shown" || fail "dry run shows: $(cat "$work/shown")"
grep -q 'and delete 5 paths$' "$work/out" || fail "dry run total: $(tail -1 "$work/out")"
grep -q 'skipped media/movie.mp4: a link that leads nowhere' "$work/err" ||
    fail "dry run does not name the skipped link: $(cat "$work/err")"
FERNCOVE_API_KEY=$beta_key run push "$del_site" --delete --max-delete 4
expect_status 8 "push --delete past the cap, a folder's contents counted"
[ -e "$beta/old/deep/b.html" ] || fail "a refused push --delete deleted something"
FERNCOVE_API_KEY=$beta_key run push "$del_site" --delete
expect_status 0 "push --delete"
for kept in index.html blog/.draft media/movie.mp4; do
    [ -f "$beta/$kept" ] || fail "push --delete removed $kept, which it keeps"
done
for gone in blog/post.html old; do
    [ ! -e "$beta/$gone" ] || fail "push --delete left $gone"
done


# Deletions carry as many names as --max-bytes of form holds, several
# requests at once: an emulator that takes no larger body than 100 names'
# fields refuses any bigger one. Every name is 4 bytes, so each field,
# "filenames[]=n001&", is 17.
first_ca=$FERNCOVE_CAINFO
stop_emulator
SITES=alpha
start_emulator "$work/small" --max-request-bytes 1700
export FERNCOVE_API_KEY="$(cat "$work/small/keys/alpha.key")"
small="$work/small/sites/alpha/files"
names=$(seq -w 1 250 | sed 's/^/n/')
emulator_log="$work/small/emulator.log"
deletes_logged() {
    requests_logged 'POST /api/delete'
}
for n in $names; do printf '%s' "$n" >"$small/$n"; done
# shellcheck disable=SC2086
run delete --max-bytes 1700 $names
expect_status 0 "delete of 250 names"
grep -qx 'deleted 250 paths' "$work/out" || fail "delete of 250 names: $(cat "$work/out" "$work/err")"
[ "$(deletes_logged)" -eq 3 ] || fail "250 names took $(deletes_logged) delete requests, not 3"
[ -z "$(ls "$small")" ] || fail "delete of 250 names left $(ls "$small" | wc -l)"
# push --delete the same way, after its upload.
for n in $names; do printf '%s' "$n" >"$small/$n"; done
mkdir -p "$work/keep"
printf 'keep' >"$work/keep/keep.html"
run push "$work/keep" --delete --max-delete 250 --max-bytes 1700
expect_status 0 "push --delete of 250 paths"
grep -qx 'uploaded 1 file (4 B), deleted 250 paths' "$work/out" || fail "push --delete of 250 paths: $(cat "$work/out" "$work/err")"
[ "$(deletes_logged)" -eq 6 ] || fail "push --delete of 250 paths took $(($(deletes_logged) - 3)) delete requests, not 3"
[ "$(ls "$small")" = keep.html ] || fail "push --delete of 250 paths left: $(ls "$small" | head)"

finish 'deletions'
