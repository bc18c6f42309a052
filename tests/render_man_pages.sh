#!/bin/sh
# Renders every manual page under DIR (DIR/manN/NAME.N, gzipped or not) as
# man(1) would, and fails on any warning from the formatter or man itself.
# Usage: render_man_pages.sh DIR
set -eu
dir=$1
export LC_ALL=C.UTF-8 MANWIDTH=80
count=0 failed=0
for page in "$dir"/man*/*.[1-9] "$dir"/man*/*.[1-9].gz; do
    [ -f "$page" ] || continue
    count=$((count + 1))
    if ! warnings=$(man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null) || [ -n "$warnings" ]; then
        echo "FAILED: $page" >&2
        printf '%s\n' "$warnings" >&2
        failed=$((failed + 1))
    fi
done
if [ "$count" -eq 0 ]; then
    echo "FAILED: no manual pages under $dir" >&2
    exit 1
fi
echo "$count pages rendered, $failed with warnings"
[ "$failed" -eq 0 ]
