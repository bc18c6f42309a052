#!/usr/bin/env python3
"""Two builds of the ferncove tool pushing the same folders to one emulator
on loopback over TLS, runs interleaved (A, B, B, A, ...), so that every
figure is a ratio within this one run on a shared machine.

Cases:
  - the push benchmark's site (push_site.py: 5,000 small pages and media/
    of 20, 35 and 50 MiB), first push at the default --jobs: the site's
    files and the tool's record are cleared before each run;
  - the same site with the media folder named to sort last;
  - 50,000 small files, pushed once by each tool beforehand, then pushed
    unchanged; and the listing alone (`ferncove list`, tool A) beside it.

Usage: push_speed.py TOOL_A TOOL_B [BUILD_DIR] [RUNS]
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

from benchlib import Emulator, date_site, generate_site, generate_small, timed, tool_env

SMALL_FILES = 50_000
FOLDERS = 100


def run(tool, build, emulator, xdg, *arguments):
    return timed([tool, *arguments], tool_env(build, emulator, xdg))


def print_comparison(load, runs, tools, results):
    """The table of two builds' runs, interleaved in one run: the cases of
    `results` (name -> tool index -> [(wall, cpu)]) and the listing alone,
    which is taken out of `results`; gives the listing's wall times."""
    print(f"Load average (1, 5, 15 min) when the run began: {load[0]:.1f}, {load[1]:.1f},"
          f" {load[2]:.1f}; at its end: {', '.join(f'{x:.1f}' for x in os.getloadavg())}.")
    print(f"{runs} runs of each, interleaved. A: {tools[0]}; B: {tools[1]}.\n")
    print("| case | A wall min / median | B wall min / median | B/A min | B/A median |"
          " A CPU median | B CPU median |")
    print("| --- | ---: | ---: | ---: | ---: | ---: | ---: |")
    listing = results.pop("the listing alone")[0]
    for name, by_tool in results.items():
        a = [w for w, _ in by_tool[0]]
        b = [w for w, _ in by_tool[1]]
        print(f"| {name} | {min(a):.2f} / {statistics.median(a):.2f} s |"
              f" {min(b):.2f} / {statistics.median(b):.2f} s | {min(b) / min(a):.2f} |"
              f" {statistics.median(b) / statistics.median(a):.2f} |"
              f" {statistics.median(c for _, c in by_tool[0]):.2f} s |"
              f" {statistics.median(c for _, c in by_tool[1]):.2f} s |")
    walls = [w for w, _ in listing]
    print(f"| the listing alone (A) | {min(walls):.2f} / {statistics.median(walls):.2f} s | | | |"
          f" {statistics.median(c for _, c in listing):.2f} s | |")
    return walls


def main():
    tools = sys.argv[1:3]
    here = os.path.dirname(os.path.abspath(__file__))
    build = sys.argv[3] if len(sys.argv) > 3 else os.path.join(here, "..", "build")
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    load = os.getloadavg()
    work = tempfile.mkdtemp(prefix="ferncove-push-speed-")
    results = {}  # case -> tool index -> [(wall, cpu)]
    try:
        site = os.path.join(work, "site")
        generate_site(site)
        last = os.path.join(work, "site-media-last")
        shutil.copytree(site, last)
        os.rename(os.path.join(last, "media"), os.path.join(last, "zz-media"))
        small = os.path.join(work, "small")
        generate_small(small, SMALL_FILES)
        for folder in (site, last, small):
            date_site(folder, 3600)

        emulator = Emulator(build, os.path.join(work, "state"))
        try:
            for name, folder in (("first push of the push benchmark's site", site),
                                 ("the same, media/ sorting last", last)):
                for r in range(runs):
                    for t in (0, 1) if r % 2 == 0 else (1, 0):
                        emulator.clear_site()
                        xdg = os.path.join(work, f"xdg-first-{t}")
                        shutil.rmtree(xdg, ignore_errors=True)
                        results.setdefault(name, {}).setdefault(t, []).append(
                            run(tools[t], build, emulator, xdg, "push", folder))
            emulator.clear_site()
            for t in (0, 1):
                run(tools[t], build, emulator, os.path.join(work, f"xdg-small-{t}"), "push", small)
            name = f"unchanged push of {SMALL_FILES} small files"
            for r in range(runs):
                for t in (0, 1) if r % 2 == 0 else (1, 0):
                    results.setdefault(name, {}).setdefault(t, []).append(
                        run(tools[t], build, emulator, os.path.join(work, f"xdg-small-{t}"),
                            "push", small))
                results.setdefault("the listing alone", {}).setdefault(0, []).append(
                    run(tools[0], build, emulator, os.path.join(work, "xdg-small-0"), "list"))
        finally:
            emulator.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    walls = print_comparison(load, runs, tools, results)
    unchanged = results[f"unchanged push of {SMALL_FILES} small files"]
    for t, label in ((0, "A"), (1, "B")):
        ratio = statistics.median(w for w, _ in unchanged[t]) / statistics.median(walls)
        print(f"\nUnchanged push of {SMALL_FILES} files against the listing alone, medians,"
              f" {label}: {ratio:.2f}")


if __name__ == "__main__":
    main()
