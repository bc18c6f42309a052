#!/usr/bin/env python3
"""push --delete at scale: a folder of 100,000 small files is pushed to the
emulator on loopback over TLS, 60,000 of them are then removed locally,
and `ferncove push --delete --max-delete 100000` is timed. Reported are the
wall time, the tool's own user and system CPU time (from wait4) and the
emulator's (from /proc/PID/stat, read before and after), and the requests
the emulator logged. The tool is taken by path, so that the same script
measures two builds of it against the same emulator.

Usage: push_delete_scale.py TOOL [BUILD_DIR [OUTPUT.json]]
  TOOL         the ferncove binary to measure
  BUILD_DIR    where the emulator and the steering preload are built
               (default: build/ beside this folder)
  OUTPUT.json  where the figures also go, for bench/report.py
Run by hand, not in CI: it takes minutes.
"""
import json
import os
import shutil
import sys
import tempfile

from benchlib import (Emulator, date_site, generate_small, load_average, now_utc, run_measured,
                      small_file_path)

FILES = 100_000
REMOVED = 60_000
FOLDERS = 100  # of 1,000 files each


def file_path(root, i):
    return small_file_path(root, i, FILES, FOLDERS)


def remove_files(root):
    """Removes REMOVED files spread over every folder (three in five), so
    that no folder goes as a whole and each path is deleted by name."""
    removed = 0
    for i in range(FILES):
        if i % 5 < 3 and removed < REMOVED:
            os.unlink(file_path(root, i))
            removed += 1
    return removed


def run_tool(tool, build, emulator, xdg, *arguments):
    measured = run_measured(build, emulator, xdg, None, *arguments[1:], command=arguments[0],
                            tool=tool)
    return dict(measured, summary=measured["summary"].splitlines()[-1] if measured["summary"] else "")


def describe(name, r):
    q = r["requests"]
    return (f"| {name} | {r['wall']:.1f} s | {r['user']:.1f} s + {r['sys']:.1f} s | "
            f"{r['emulator_cpu']:.1f} s | {q['upload']} | {q['list']} | {q['delete']} | "
            f"{r['rss_kib'] / 1024:.1f} MiB | {r['summary']} |")


def main():
    if len(sys.argv) not in (2, 3, 4):
        raise SystemExit(__doc__)
    tool = os.path.abspath(sys.argv[1])
    here = os.path.dirname(os.path.abspath(__file__))
    build = os.path.abspath(sys.argv[2]) if len(sys.argv) >= 3 else os.path.join(here, "..", "build")
    loads = load_average()
    load = loads[0]
    work = tempfile.mkdtemp(prefix="ferncove-delete-bench-")
    try:
        site = os.path.join(work, "site")
        generate_small(site, FILES, FOLDERS)
        date_site(site, 3600)  # as a real site's files are when it is pushed
        emulator = Emulator(build, os.path.join(work, "state"))
        xdg = os.path.join(work, "xdg")
        try:
            first = run_tool(tool, build, emulator, xdg, "push", site)
            print(describe(f"first push of {FILES} files", first), flush=True)
            removed = remove_files(site)
            deleting = run_tool(tool, build, emulator, xdg, "push", site, "--delete",
                                "--max-delete", str(FILES))
        finally:
            emulator.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"\ntool: {tool}\nload average when the run began: {load:.1f}; {removed} files removed\n")
    print("| case | wall time | tool CPU (user + sys) | emulator CPU | upload requests |"
          " list requests | delete requests | tool peak RSS | summary |")
    print("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | --- |")
    print(describe(f"first push of {FILES} files", first))
    print(describe(f"push --delete of {removed} paths", deleting))
    if len(sys.argv) == 4:
        with open(sys.argv[3], "w") as f:
            json.dump({"measured": now_utc(), "load_before": loads, "load_after": load_average(),
                "files": FILES, "removed": removed, "first": first, "delete": deleting}, f, indent=1)
            f.write("\n")


if __name__ == "__main__":
    main()
