#!/usr/bin/env python3
"""Two builds of the ferncove tool on the cases of a push's own work, runs
interleaved (A, B, B, A, ...) against one emulator on loopback over TLS, so
that every figure is a ratio within this one run on a shared machine:

  - the push benchmark's site (push_site.py: 5,003 files, 113 MiB), first
    push at the default --jobs and at --jobs 1 (the site's files and the
    tool's record cleared before each run), and push --full over a site
    that holds it already (every file read and sent again);
  - 50,000 and 5,000 small files, first push each;
  - the 50,000 files pushed unchanged, and the listing alone beside it.

Usage: push_builds.py TOOL_A TOOL_B [BUILD_DIR] [RUNS]
  TOOL_A, TOOL_B  the ferncove binaries to compare (A: the baseline)
  BUILD_DIR       where the emulator and the steering preload are built
                  (default: build/ beside this folder)
  RUNS            runs of each tool in each case (default 5)
Run by hand, not in CI: it takes a few minutes.
"""
import os
import shutil
import statistics
import sys
import tempfile

from benchlib import Emulator, date_site, generate_site, generate_small
from push_speed import print_comparison, run


def main():
    tools = sys.argv[1:3]
    here = os.path.dirname(os.path.abspath(__file__))
    build = sys.argv[3] if len(sys.argv) > 3 else os.path.join(here, "..", "build")
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    load = os.getloadavg()
    work = tempfile.mkdtemp(prefix="ferncove-push-builds-")
    results = {}  # case -> tool index -> [(wall, cpu)]

    def interleaved(name, emulator, folder, *extra, fresh=True, xdg_name=None):
        for r in range(runs):
            for t in (0, 1) if r % 2 == 0 else (1, 0):
                xdg = os.path.join(work, f"xdg-{xdg_name or name}-{t}")
                if fresh:
                    emulator.clear_site()
                    shutil.rmtree(xdg, ignore_errors=True)
                results.setdefault(name, {}).setdefault(t, []).append(
                    run(tools[t], build, emulator, xdg, "push", folder, *extra))

    try:
        site = os.path.join(work, "site")
        generate_site(site)
        large = os.path.join(work, "files-50000")
        generate_small(large, 50_000)
        small = os.path.join(work, "files-5000")
        generate_small(small, 5_000)
        for folder in (site, large, small):
            date_site(folder, 3600)

        emulator = Emulator(build, os.path.join(work, "state"))
        try:
            interleaved("site, first push, default --jobs", emulator, site)
            interleaved("site, first push, --jobs 1", emulator, site, "--jobs", "1")
            emulator.clear_site()
            for t in (0, 1):
                run(tools[t], build, emulator, os.path.join(work, f"xdg-full-{t}"), "push", site)
            interleaved("site, push --full", emulator, site, "--full", fresh=False,
                        xdg_name="full")
            interleaved("5,000 small files, first push", emulator, small)
            interleaved("50,000 small files, first push", emulator, large)
            # The site holds the 50,000 files now; each tool's record too.
            for t in (0, 1):
                shutil.rmtree(os.path.join(work, f"xdg-large-{t}"), ignore_errors=True)
                run(tools[t], build, emulator, os.path.join(work, f"xdg-large-{t}"), "push", large)
            name = "50,000 small files, unchanged push"
            for r in range(runs):
                for t in (0, 1) if r % 2 == 0 else (1, 0):
                    results.setdefault(name, {}).setdefault(t, []).append(
                        run(tools[t], build, emulator, os.path.join(work, f"xdg-large-{t}"),
                            "push", large))
                results.setdefault("the listing alone", {}).setdefault(0, []).append(
                    run(tools[0], build, emulator, os.path.join(work, "xdg-large-0"), "list"))
        finally:
            emulator.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    walls = print_comparison(load, runs, tools, results)
    for t, label in ((0, "A"), (1, "B")):
        first_large = statistics.median(w for w, _ in results["50,000 small files, first push"][t])
        first_small = statistics.median(w for w, _ in results["5,000 small files, first push"][t])
        unchanged = statistics.median(
            w for w, _ in results["50,000 small files, unchanged push"][t])
        print(f"\n{label}: first push of 50,000 files / of 5,000 files, medians:"
              f" {first_large / first_small:.2f}; unchanged push of 50,000 / listing alone:"
              f" {unchanged / statistics.median(walls):.2f}")


if __name__ == "__main__":
    main()
