#!/bin/sh
# Writes the EXAMPLE of a manual page source (scdoc) to OUT as a C program:
# a fragment is put inside main(), a whole program (one with its own main)
# is taken as it stands. Fails when the page has no example.
# Usage: extract_man_example.sh PAGE.scd OUT
set -eu
awk '
    /^# EXAMPLE$/ { section = 1; next }
    section && /^# / { exit }
    section && /^```$/ { if (inside) exit; inside = 1; found = 1; next }
    inside { gsub(/\\\\/, "\\"); print }
    END { if (!found) exit 1 }
' "$1" >"$2.body" || {
    echo "no EXAMPLE in $1" >&2
    rm -f "$2.body"
    exit 1
}
if grep -q '^int main' "$2.body"; then
    mv "$2.body" "$2"
    exit 0
fi
{
    printf '#include <ferncove.h>\n#include <stdio.h>\n#include <stdlib.h>\n\n'
    printf 'int main(void) {\n'
    cat "$2.body"
    printf '    return 0;\n}\n'
} >"$2"
rm -f "$2.body"
