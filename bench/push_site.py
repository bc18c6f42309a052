#!/usr/bin/env python3
"""The push benchmark: a generated site of 5,000 small pages in nested
folders and three files of 20, 35 and 50 MiB, dated an hour back, pushed
by the ferncove tool to the emulator on loopback over TLS. Each case is
timed on the wall clock, its requests are counted in the emulator's log
and the tool's peak RSS is read from wait4(). A case that changes nothing
on the site runs several times in a row and gives its median, since one
run of a fraction of a second says little on a busy machine. The goals
are ratios within this one run.

Usage: push_site.py BUILD_DIR OUTPUT.json
"""
import json
import os
import shutil
import statistics
import sys
import tempfile

from benchlib import Emulator, date_site, generate_site, load_average, now_utc, run_measured

REPEATS = 5  # of each case that changes nothing


def main():
    build, output = sys.argv[1], sys.argv[2]
    load = load_average()
    work = tempfile.mkdtemp(prefix="ferncove-push-bench-")
    try:
        site = os.path.join(work, "site")
        generate_site(site)
        date_site(site, 3600)  # as a real site's files are when it is pushed
        emulator = Emulator(build, os.path.join(work, "state"))
        try:
            rows = []

            def case(name, xdg, *extra, folder=site, command="push", repeats=1):
                runs = [run_measured(build, emulator, os.path.join(work, xdg), folder, *extra,
                                     command=command) for _ in range(repeats)]
                result = dict(runs[0], wall=statistics.median(r["wall"] for r in runs),
                              cpu=statistics.median(r["cpu"] for r in runs), runs=repeats)
                rows.append((name, result))
                return result

            case("first push, --jobs 1", "xdg-jobs1", "--jobs", "1")
            emulator.clear_site()
            case("first push, default (--jobs 4)", "xdg")
            case("push, nothing changed", "xdg", repeats=REPEATS)
            # Every file written anew with the same bytes, as a site
            # generator or a checkout does: each is read once more, then
            # not again.
            date_site(site, 1800)
            case("push, every file's times moved, no content changed", "xdg")
            case("push, nothing changed since", "xdg", repeats=REPEATS)
            with open(os.path.join(site, "section3", "part2", "page23.html"), "a") as f:
                f.write("<!-- changed -->\n")
            case("one file changed", "xdg")
            case("push --delete, nothing to delete", "xdg", "--delete")
            # The listing every push starts with, alone: the floor of an
            # unchanged push.
            case("ferncove list (the listing alone)", "xdg", folder=None, command="list",
                 repeats=REPEATS)
        finally:
            emulator.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    result = {
        "measured": now_utc(), "load_before": load, "load_after": load_average(),
        "cases": [dict(r, name=name) for name, r in rows],
    }
    with open(output, "w") as f:
        json.dump(result, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
