#!/bin/sh
# The tool against the local emulator and its preview: push --watch pushes
# what changes below the folder, naming it, a burst in a few requests,
# deletions with --delete, after an overflow of the system's event queue
# too; a failed round, deletions past --max-delete, the folder gone and
# made again, or its path replaced by a link, do not end the watch; a stop
# signal and a wrong key do, with their statuses and a summary; with
# --follow-links, what links lead to outside is sent by each round.
# Usage: cli_watch.sh BUILD_DIR
BUILD=$1
. "$(cd "$(dirname "$0")" && pwd)/e2e_head.sh"

# The preview serves the sites' files as stored.
stop_emulator
start_emulator "$work/watch-state" --preview-port 0
export FERNCOVE_API_KEY="$(cat "$work/watch-state/keys/alpha.key")"
beta_key="$(cat "$work/watch-state/keys/beta.key")"
stored="$work/watch-state/sites/alpha/files"
emulator_log="$work/watch-state/emulator.log"

holds() { grep -q "$2" "$1"; }
# What the preview serves at PATH of the site $HOST_SITE (alpha), or its
# status when it is not 200.
served() {
    code=$(curl -s -o "$work/body" -H "Host: ${HOST_SITE:-alpha}.localhost" -w '%{http_code}' "$PREVIEW/$1")
    if [ "$code" = 200 ]; then cat "$work/body"; else printf '%s' "$code"; fi
}
serves() { [ "$(served "$1")" = "$2" ]; }
lines_of() { wc -l <"$1" | tr -d ' '; }
more_lines_than() { [ "$(lines_of "$1")" -gt "$2" ]; }

# Starts a watch of FOLDER in the background: $tool, its output in
# $work/w.out and $work/w.err. A background job of a script starts with
# SIGINT ignored; env gives the tool the default back, as a terminal would.
start_watch() {
    # Emptied first, so that nothing the watch before wrote is read as its.
    : >"$work/w.out"
    : >"$work/w.err"
    env --default-signal=INT LD_PRELOAD="$STEER" \
        ASAN_OPTIONS="${ASAN_OPTIONS:-}${ASAN_OPTIONS:+:}verify_asan_link_order=0" \
        "$BUILD/tools/cli/ferncove" push "$@" --watch >"$work/w.out" 2>"$work/w.err" &
    tool=$!
}
end_watch() {
    kill "-$1" "$tool"
    status=0
    wait "$tool" || status=$?
}

# ---------------------------------------------------------------------------
site="$work/site"
mkdir -p "$site/noise" "$site/.hidden"
printf 'home' >"$site/index.html"
ln -s /etc/hostname "$site/out-link"
start_watch "$site" --delete --exclude noise/
await holds "$work/w.out" '^[0-2][0-9]:[0-5][0-9]:[0-5][0-9] uploaded 1 file (4 B): index.html; 0 unchanged$' ||
    fail "no first round: $(cat "$work/w.out" "$work/w.err")"
[ "$(head -n 1 "$work/w.err")" = "ferncove: watching $site (Ctrl-C stops)" ] ||
    fail "the watch does not start with its line: $(cat "$work/w.err")"
serves index.html home || fail "the first push is not served: $(served index.html)"

# A saved file is served.
printf 'saved' >"$site/page.html"
await serves page.html saved || fail "a saved file is not served: $(served page.html)"
await holds "$work/w.out" ' uploaded 1 file (5 B): page.html$' || fail "no round line: $(cat "$work/w.out")"
# Each round's listing and upload go over one connection, which the next
# round takes up while the emulator keeps it: one connection, or one per
# round, never one per request.
[ "$(connections_logged)" -le 2 ] && [ "$(requests_logged)" -eq 4 ] ||
    fail "two rounds of the watch: $(requests_logged) requests over $(connections_logged) connections"

# A folder made later is watched, and so are the folders made in it.
mkdir -p "$site/later/deeper"
printf 'one' >"$site/later/deeper/x.html"
await serves later/deeper/x.html one || fail "a file in a new folder: $(served later/deeper/x.html)"
printf 'two' >"$site/later/deeper/x.html"
await serves later/deeper/x.html two || fail "a new folder is not watched: $(served later/deeper/x.html)"

# Dot-files are not sent, and do not start a round.
printf 'secret' >"$site/.hidden/key"
printf 'swap' >"$site/.page.html.swp"
printf 'marker' >"$site/marker.html"
await serves marker.html marker || fail "marker: $(served marker.html)"
# The preview serves a file once it is in place, a moment before the
# emulator logs its request; the round's line is printed after the answer,
# which the emulator sends only once it has logged the request: the
# marker's upload is counted before the burst, never in it.
await holds "$work/w.out" ' uploaded 1 file (6 B): marker.html$' ||
    fail "no round line for the marker: $(cat "$work/w.out")"
[ ! -e "$stored/.hidden" ] && [ ! -e "$stored/.page.html.swp" ] || fail "a dot-file was sent"

# A burst goes in one round, in as few requests as the bounds allow: the
# tool is held while the files are written, so that every event is queued
# before it reads any.
uploads_before=$(uploads_logged)
kill -STOP "$tool"
mkdir "$site/burst"
for n in $(seq 1 500); do printf '%s' "$n" >"$site/burst/f$n.html"; done
kill -CONT "$tool"
await holds "$work/w.out" ' uploaded 500 files (.*): burst/f1.html, burst/f10.html, .* and 490 more$' ||
    fail "the burst in one round: $(cat "$work/w.out")"
serves burst/f500.html 500 || fail "the burst is not served"
uploads=$(($(uploads_logged) - uploads_before))
[ "$uploads" -le 5 ] || fail "500 files in $uploads upload requests"

# A deletion, with --delete.
rm "$site/page.html"
await serves page.html 404 || fail "a deleted file is still served"
await holds "$work/w.out" ' deleted 1 path: page.html$' ||
    fail "no deletion line: $(cat "$work/w.out")"

# Events lost when the system's queue overflowed: the tool is held while
# more events than the queue holds come (two at least per file made, in a
# folder left out by --exclude, so that they cost no upload), then a file
# is saved, whose events are lost. It is pushed all the same, and the
# overflow is said once.
queue=$(cat /proc/sys/fs/inotify/max_queued_events)
if [ "$queue" -le 200000 ]; then
    kill -STOP "$tool"
    seq 1 $((queue / 2 + 64)) | sed "s|^|$site/noise/n|" | xargs touch
    printf 'after' >"$site/after-overflow.html"
    kill -CONT "$tool"
    await serves after-overflow.html after || fail "a change lost in an overflow is not pushed"
    await holds "$work/w.err" 'fs.inotify.max_queued_events' || fail "the overflow is not said"
    [ "$(grep -c 'max_queued_events' "$work/w.err")" -eq 1 ] || fail "the overflow is said more than once"
    [ ! -e "$stored/noise" ] || fail "an excluded folder was sent"
else
    echo "max_queued_events is $queue: the overflow is not forced" >&2
fi

# A folder moved within the tree: its files move on the site too.
mv "$site/later" "$site/moved"
await serves moved/deeper/x.html two || fail "a moved folder is not pushed"
await serves later/deeper/x.html 404 || fail "a moved folder's old path is still served"
printf 'three' >"$site/moved/deeper/x.html"
await serves moved/deeper/x.html three || fail "a moved folder is not watched"

# A notice is said by the first round that has it, not by every round.
[ "$(grep -c 'skipped out-link: ' "$work/w.err")" -eq 1 ] ||
    fail "a skipped link is not said once: $(cat "$work/w.err")"

# SIGINT ends the watch with its summary.
end_watch INT
expect_status 130 "a watch stopped by SIGINT"
holds "$work/w.err" '^ferncove: stopped by SIGINT$' || fail "SIGINT: $(cat "$work/w.err")"
holds "$work/w.err" '^ferncove: the watch ran [0-9]* rounds: uploaded 50[0-9] files (.*), deleted [0-9] paths$' ||
    fail "SIGINT summary: $(cat "$work/w.err")"

# ---------------------------------------------------------------------------
# A failed round is told and tried again; it does not end the watch. The
# site holds a file at d, where the folder then makes a folder: without
# --delete the round is refused, until that folder goes.
quota="$work/quota"
mkdir -p "$quota"
printf 'a' >"$quota/a.html"
printf 'b' >"$quota/b.html"
printf 'file' >"$work/d"
HOST_SITE=beta
beta upload "$work/d"
expect_status 0 "the stale file's upload"
FERNCOVE_API_KEY=$beta_key start_watch "$quota" --json
await more_lines_than "$work/w.out" 0 || fail "no first round in JSON"
holds "$work/w.out" '^{"time":"[-0-9T:]*Z","uploaded":\["a.html","b.html"\],"deleted":\[\],"bytes":2,"unchanged":0,"deletions_held":0}$' ||
    fail "the first round in JSON: $(cat "$work/w.out")"
mkdir "$quota/d"
printf 'f' >"$quota/d/f.html"
await holds "$work/w.err" 'round failed: .*push --delete replaces it.*; tried again at the next change or in 1 s$' ||
    fail "a refused round: $(cat "$work/w.err")"
await holds "$work/w.out" '"status":9' || fail "a refused round in JSON: $(cat "$work/w.out")"
rm -r "$quota/d"
printf 'c' >"$quota/c.html"
await serves c.html c || fail "the watch did not go on after a failed round"
end_watch TERM
expect_status 143 "a watch stopped by SIGTERM"
tail -n 1 "$work/w.out" | grep -q '^{"watch":{"rounds":[0-9]*,"failed_rounds":[1-9][0-9]*,.*},"stopped_by":"SIGTERM"}$' ||
    fail "SIGTERM in JSON: $(tail -n 1 "$work/w.out")"
while IFS= read -r line; do
    printf '%s' "$line" | "$BUILD/tools/cli/tests/ferncove_json_probe" >/dev/null 2>&1 ||
        fail "a line that is not JSON: $line"
done <"$work/w.out"

# Deletions past --max-delete are held back, said each round, while the
# uploads go on.
FERNCOVE_API_KEY=$beta_key start_watch "$quota" --delete --max-delete 0
await holds "$work/w.out" ' unchanged$' || fail "no first round: $(cat "$work/w.err")"
rm "$quota/a.html"
printf 'e' >"$quota/e.html"
await serves e.html e || fail "uploads held back with the deletions: $(cat "$work/w.err")"
printf 'f' >"$quota/f.html"
await serves f.html f || fail "a later round's upload: $(cat "$work/w.err")"
await holds "$work/w.err" "held back 2 deletions" || fail "the held deletions: $(cat "$work/w.err")"
held="held back 2 deletions: more than --max-delete 0 allows (uploads go on); to make them, run ferncove push $quota --delete --max-delete 2 once, or watch with that --max-delete"
[ "$(grep -c -F "$held" "$work/w.err")" -ge 2 ] || fail "held deletions not said each round: $(cat "$work/w.err")"
serves a.html a || fail "a held deletion was made"
end_watch INT
expect_status 130 "a watch holding deletions back, stopped by SIGINT"
HOST_SITE=alpha

# ---------------------------------------------------------------------------
# The folder gone (a clean rebuild) is waited for, nothing deleted meanwhile,
# and the folder made again is watched and pushed.
gone="$work/gone"
mkdir -p "$gone"
printf 'g' >"$gone/g.html"
start_watch "$gone" --delete --max-delete 1000
await holds "$work/w.out" ' uploaded 1 file' || fail "no first round: $(cat "$work/w.err")"
deletions_before=$(requests_logged 'POST /api/delete')
# Held while the folder is deleted, so that no round sees it half deleted.
kill -STOP "$tool"
rm -r "$gone"
kill -CONT "$tool"
await holds "$work/w.err" "the folder $gone is gone; waiting for the folder $gone to be back" ||
    fail "the folder gone: $(cat "$work/w.err")"
[ "$(requests_logged 'POST /api/delete')" -eq "$deletions_before" ] || fail "a folder gone was taken as emptied"
serves g.html g || fail "the gone folder's file was deleted"
mkdir "$gone"
printf 'g' >"$gone/g.html"
printf 'h' >"$gone/h.html"
await serves h.html h || fail "the folder made again is not pushed: $(cat "$work/w.err")"
holds "$work/w.err" "^ferncove: a folder was made again at $gone: it is watched, and pushed, from now on$" ||
    fail "the folder made again: $(cat "$work/w.err")"
end_watch INT
expect_status 130 "a watch whose folder came back, stopped by SIGINT"

# A folder moved away and replaced by a link to a private folder, during
# a watch with --delete: the link is not followed, so nothing of the
# private folder is sent and nothing is deleted; the watch says so and
# waits, and goes on with the folder put back.
moving="$work/moving"
private="$work/private"
mkdir -p "$moving" "$private"
chmod 700 "$private"
printf 'kept' >"$moving/kept.html"
printf 'private' >"$private/secret.txt"
chmod 600 "$private/secret.txt"
start_watch "$moving" --delete --max-delete 1000
await holds "$work/w.out" ' uploaded 1 file' || fail "no first round: $(cat "$work/w.err")"
mv "$moving" "$moving.old"
ln -s "$private" "$moving"
await holds "$work/w.err" "^ferncove: $moving now leads to $private, not to the folder watched (a link put at its path, or on the way to it, is not followed): nothing is sent from there; waiting for the folder $moving to be back" ||
    fail "folder replaced: $(cat "$work/w.out" "$work/w.err")"
kill -0 "$tool" 2>/dev/null || fail "the watch ended once its folder was replaced by a link"
[ ! -e "$stored/secret.txt" ] || fail "the private file was sent"
[ "$(cat "$stored/kept.html" 2>/dev/null)" = kept ] || fail "the folder's file was deleted"
rm "$moving"
mv "$moving.old" "$moving"
printf 'back' >"$moving/back.html"
await serves back.html back || fail "the folder put back is not pushed: $(cat "$work/w.err")"
[ ! -e "$stored/secret.txt" ] || fail "the private file was sent"
end_watch TERM
expect_status 143 "a watch whose folder was put back, stopped by SIGTERM"

mkdir -p "$gone"
FERNCOVE_API_KEY=not-the-key run push "$gone" --watch
expect_status 6 "a watch with a wrong key"

run push "$site" --settle 100
expect_status 1 "--settle without --watch"
run push "$site" --watch --dry-run
expect_status 1 "--watch with --dry-run"

# ---------------------------------------------------------------------------
# With --follow-links, each round sends what the links lead to outside the
# folder; a change out there starts no round (inotify sees the folder
# alone), and the next round that a change inside starts sends it.
linked="$work/linked"
shared="$work/shared-static"
mkdir -p "$linked/doc" "$shared"
printf 'css' >"$shared/basic.css"
ln -s "$shared" "$linked/doc/_static"
start_watch "$linked" -L
await serves doc/_static/basic.css css || fail "-L, first round: $(served doc/_static/basic.css) $(cat "$work/w.err")"
printf 'css2' >"$shared/basic.css"
printf 'inside' >"$linked/doc/index.html"
await serves doc/index.html inside || fail "-L, a change inside: $(served doc/index.html)"
await serves doc/_static/basic.css css2 || fail "-L, the linked file changed: $(served doc/_static/basic.css)"
end_watch INT
expect_status 130 "a watch with --follow-links stopped by SIGINT"

finish 'watch'
