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
import datetime
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from push_site import Emulator, date_site

FILES = 100_000
REMOVED = 60_000
FOLDERS = 100  # of 1,000 files each
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def file_path(root, i):
    return os.path.join(root, f"folder{i * FOLDERS // FILES:03d}", f"file{i}.txt")


def generate_site(root):
    for folder in range(FOLDERS):
        os.makedirs(os.path.join(root, f"folder{folder:03d}"))
    for i in range(FILES):
        with open(file_path(root, i), "w") as f:
            f.write(f"file {i}\n")


def remove_files(root):
    """Removes REMOVED files spread over every folder (three in five), so
    that no folder goes as a whole and each path is deleted by name."""
    removed = 0
    for i in range(FILES):
        if i % 5 < 3 and removed < REMOVED:
            os.unlink(file_path(root, i))
            removed += 1
    return removed


def cpu_seconds(pid):
    """The user and system time of a running process, from /proc/PID/stat."""
    with open(f"/proc/{pid}/stat") as f:
        # The command name, in parentheses, may hold spaces: split after it.
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def run_tool(tool, build, emulator, xdg, *arguments):
    env = dict(os.environ, FERNCOVE_API_KEY=emulator.key, FERNCOVE_CONNECT_TO=emulator.address,
               FERNCOVE_CAINFO=emulator.ca, XDG_STATE_HOME=xdg,
               LD_PRELOAD=os.path.join(build, "tools/steer/libferncove-steer.so"))
    requests_before = emulator.requests()
    emulator_before = cpu_seconds(emulator.process.pid)
    started = time.monotonic()
    # Output goes to files: a pipe nobody reads while waiting would stall.
    with tempfile.TemporaryFile() as out_file, tempfile.TemporaryFile() as err_file:
        process = subprocess.Popen([tool, *arguments], env=env, stdout=out_file, stderr=err_file)
        _, status, usage = os.wait4(process.pid, 0)
        wall = time.monotonic() - started
        emulator_cpu = cpu_seconds(emulator.process.pid) - emulator_before
        out_file.seek(0)
        err_file.seek(0)
        out = out_file.read().decode(errors="replace").strip()
        err = err_file.read().decode(errors="replace").strip()
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        raise SystemExit(f"{' '.join(arguments)} failed ({code}): {err[-2000:]}")
    after = emulator.requests()
    return {"wall": wall, "cpu": usage.ru_utime + usage.ru_stime, "user": usage.ru_utime,
            "sys": usage.ru_stime, "rss_kib": usage.ru_maxrss, "emulator_cpu": emulator_cpu,
            "requests": {k: after[k] - requests_before[k] for k in after},
            "summary": out.splitlines()[-1] if out else ""}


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
    loads = list(os.getloadavg())
    load = loads[0]
    work = tempfile.mkdtemp(prefix="ferncove-delete-bench-")
    try:
        site = os.path.join(work, "site")
        generate_site(site)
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
            json.dump({"measured": datetime.datetime.now(datetime.timezone.utc).strftime(
                "%Y-%m-%d %H:%M UTC"), "load_before": loads, "load_after": list(os.getloadavg()),
                "files": FILES, "removed": removed, "first": first, "delete": deleting}, f, indent=1)
            f.write("\n")


if __name__ == "__main__":
    main()
