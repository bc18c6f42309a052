#!/usr/bin/env python3
"""The emulator's cost of receiving uploads, for one or more builds in the
same run, their rounds interleaved: push_site.py's site (5,000 small pages
and three files of 20, 35 and 50 MiB, 113 MiB in all) pushed by the
ferncove tool to an emptied site (every file created), then `push --full`
of the same (every file replaced). Each push is timed on the wall clock,
with the emulator's CPU time read from /proc/PID/stat. The tool is each
build's own; give builds whose tool is the same to compare emulators.

Every figure is the min and median of ROUNDS rounds, with the load
average when the run began.

Usage: emulator_uploads.py BUILD_DIR [BUILD_DIR...]
Run by hand, not in CI.
"""
import os
import shutil
import statistics
import sys
import tempfile

from benchlib import Emulator, date_site, generate_site, summary
from emulator_costs import push

ROUNDS = 5


def main():
    builds = [os.path.abspath(b) for b in sys.argv[1:]]
    if not builds:
        raise SystemExit(__doc__)
    load = os.getloadavg()
    work = tempfile.mkdtemp(prefix="ferncove-uploads-bench-")
    try:
        site = os.path.join(work, "site")
        generate_site(site)
        date_site(site, 3600)
        emulators = [Emulator(b, os.path.join(work, f"state{n}")) for n, b in enumerate(builds)]
        results = {b: {"first": [], "full": [], "first_cpu": [], "full_cpu": []} for b in builds}
        try:
            for round_number in range(ROUNDS):
                for n, build in enumerate(builds):
                    r = results[build]
                    emulators[n].clear_site()
                    xdg = os.path.join(work, f"xdg{n}-{round_number}")
                    first, first_cpu = push(build, emulators[n], xdg, site)
                    full, full_cpu = push(build, emulators[n], xdg, site, "--full")
                    r["first"].append(first)
                    r["first_cpu"].append(first_cpu)
                    r["full"].append(full)
                    r["full_cpu"].append(full_cpu)
        finally:
            for e in emulators:
                e.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"load average when the run began: {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}; "
          f"{ROUNDS} interleaved rounds; min / median\n")
    print("| build | first push (s) | emulator CPU, first (s) | push --full (s) |"
          " emulator CPU, --full (s) |")
    print("| --- | ---: | ---: | ---: | ---: |")
    for build in builds:
        r = results[build]
        print(f"| {build} | {summary(r['first'])} | {summary(r['first_cpu'])} |"
              f" {summary(r['full'])} | {summary(r['full_cpu'])} |")


if __name__ == "__main__":
    main()
