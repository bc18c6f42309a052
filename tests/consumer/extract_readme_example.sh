#!/bin/sh
# Writes the C example of README.md (its first ```c block) to OUT, exactly
# as printed; fails when there is none.
# Usage: extract_readme_example.sh README OUT
set -eu
awk '
    !inside && /^```c$/ { inside = 1; found = 1; next }
    inside && /^```$/ { exit }
    inside { print }
    END { if (!found) exit 1 }
' "$1" >"$2.part" || {
    echo "no C example in $1" >&2
    rm -f "$2.part"
    exit 1
}
mv "$2.part" "$2"
