#!/usr/bin/env python3
"""push at scale: tiny files in 500 folders, at each size given, against the
emulator on loopback over TLS. Each round runs, on a fresh emulator and a
fresh record: the first push, an unchanged push (with the record),
`ferncove list`, and `push --delete` after half the files are removed.
Reported are the wall time and the tool's peak RSS (from wait4) of each,
and the figures the growth is judged by, each a ratio within one run:

  growth     first push at N over first push at the smallest N, against
             10.5 per tenfold (10.5 ** log10(N / smallest));
  delete     push --delete of half over the first push of the whole;
  unchanged  unchanged push over the bare listing;
  KiB/file   the largest peak RSS of the four commands, per file.

Several tools (two builds, say) are measured in turns, round by round, so
that a change of the machine's load falls on each alike; each figure is
the median of the rounds.

Usage: push_scale.py BUILD_DIR [--files N,N...] [--rounds R] LABEL=TOOL...
  BUILD_DIR  where the emulator and the steering preload are built
  LABEL=TOOL a name for the report and the ferncove binary to measure
Run by hand, not in CI: 200,000 files take about a minute a round.
"""
import argparse
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from push_site import Emulator

FOLDERS = 500
COMMANDS = ("first", "unchanged", "list", "delete")


def file_path(root, i):
    return os.path.join(root, f"d{i % FOLDERS:03d}", f"f{i:07d}.html")


def generate_site(root, count):
    for folder in range(min(count, FOLDERS)):
        os.makedirs(os.path.join(root, f"d{folder:03d}"), exist_ok=True)
    for i in range(count):
        with open(file_path(root, i), "w") as f:
            f.write(f"<p>{i}</p>\n")


def remove_half(root, count):
    for i in range(1, count, 2):
        os.unlink(file_path(root, i))


def restore_half(root, count):
    for i in range(1, count, 2):
        with open(file_path(root, i), "w") as f:
            f.write(f"<p>{i}</p>\n")


def run_tool(tool, build, emulator, home, *arguments):
    env = dict(os.environ, FERNCOVE_API_KEY=emulator.key, FERNCOVE_CONNECT_TO=emulator.address,
               FERNCOVE_CAINFO=emulator.ca, HOME=home, XDG_STATE_HOME=os.path.join(home, "state"),
               LD_PRELOAD=os.path.join(build, "tools/steer/libferncove-steer.so"))
    started = time.monotonic()
    with tempfile.TemporaryFile() as err_file:
        process = subprocess.Popen([tool, *arguments], env=env, stdout=subprocess.DEVNULL,
                                   stderr=err_file)
        _, status, usage = os.wait4(process.pid, 0)
        wall = time.monotonic() - started
        err_file.seek(0)
        err = err_file.read().decode(errors="replace").strip()
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        raise SystemExit(f"{tool} {' '.join(arguments)} failed ({code}): {err[-2000:]}")
    return {"wall": wall, "rss_kib": usage.ru_maxrss}


def one_round(tool, build, work, site, count):
    state = tempfile.mkdtemp(dir=work, prefix="round-")
    emulator = Emulator(build, os.path.join(state, "emulator"))
    home = os.path.join(state, "home")
    os.makedirs(home)
    try:
        runs = {"first": run_tool(tool, build, emulator, home, "push", site),
                "unchanged": run_tool(tool, build, emulator, home, "push", site),
                "list": run_tool(tool, build, emulator, home, "list")}
        remove_half(site, count)
        try:
            runs["delete"] = run_tool(tool, build, emulator, home, "push", "--delete",
                                      "--max-delete", str(count), site)
        finally:
            restore_half(site, count)
    finally:
        emulator.stop()
        shutil.rmtree(state, ignore_errors=True)
    return runs


def median_of(rounds, command, figure):
    return statistics.median(r[command][figure] for r in rounds)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--files", default="50000,200000")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("tools", nargs="+", metavar="LABEL=TOOL")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    sizes = sorted(int(n) for n in args.files.split(","))
    tools = [(label, os.path.abspath(path))
             for label, path in (t.split("=", 1) for t in args.tools)]
    load = os.getloadavg()[0]
    work = tempfile.mkdtemp(prefix="ferncove-scale-bench-")
    results = {}  # (label, count) -> rounds
    try:
        for count in sizes:
            site = os.path.join(work, f"site-{count}")
            generate_site(site, count)
            for _ in range(args.rounds):
                for label, tool in tools:
                    results.setdefault((label, count), []).append(
                        one_round(tool, build, work, site, count))
            shutil.rmtree(site)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print(f"load average when the run began: {load:.1f}; {args.rounds} rounds, medians\n")
    print("| tool | files | first | unchanged | list | delete half | peak RSS (MiB) "
          "first / unchanged / list / delete | KiB/file | delete/first | unchanged/list "
          "| growth (goal) |")
    print("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    for label, _ in tools:
        for count in sizes:
            rounds = results[(label, count)]
            wall = {c: median_of(rounds, c, "wall") for c in COMMANDS}
            rss = {c: median_of(rounds, c, "rss_kib") for c in COMMANDS}
            base = median_of(results[(label, sizes[0])], "first", "wall")
            growth = wall["first"] / base
            goal = 10.5 ** math.log10(count / sizes[0])
            print(f"| {label} | {count} | {wall['first']:.2f} s | {wall['unchanged']:.2f} s "
                  f"| {wall['list']:.2f} s | {wall['delete']:.2f} s | "
                  + " / ".join(f"{rss[c] / 1024:.0f}" for c in COMMANDS)
                  + f" | {max(rss.values()) / count:.2f} | {wall['delete'] / wall['first']:.2f} "
                  f"| {wall['unchanged'] / wall['list']:.2f} | {growth:.2f} ({goal:.2f}) |")


if __name__ == "__main__":
    sys.exit(main())
