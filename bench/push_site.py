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
import datetime
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SMALL_FILES = 5000
LARGE_MIB = (20, 35, 50)
REPEATS = 5  # of each case that changes nothing


def generate_site(root):
    for i in range(SMALL_FILES):
        folder = os.path.join(root, f"section{i % 10}", f"part{i % 7}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"page{i}.html"), "w") as f:
            f.write(f"<html><body><h1>page {i}</h1>" + "<p>text</p>" * (50 + i % 200) + "</body></html>\n")
    os.makedirs(os.path.join(root, "media"), exist_ok=True)
    for mib in LARGE_MIB:
        with open(os.path.join(root, "media", f"video{mib}.bin"), "wb") as f:
            for _ in range(mib):
                f.write(os.urandom(1 << 20))


def date_site(root, seconds_ago):
    """Dates every file of the site back by this much, then waits out the
    tool's margin for file times: a file whose times are within 2 s of its
    hashing is hashed again on the next push. Setting the times moves each
    file's ctime to now, and no call sets a ctime back, hence the wait."""
    then = time.time() - seconds_ago
    for folder, _, names in os.walk(root):
        for name in names:
            os.utime(os.path.join(folder, name), (then, then))
    time.sleep(2.5)


class Emulator:
    def __init__(self, build, state):
        self.state = state
        os.makedirs(state)
        self.announce = open(os.path.join(state, "announce"), "w+")
        self.log_path = os.path.join(state, "emulator.log")
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen(
            [os.path.join(build, "tools/emulator/ferncove-emulator"), "--state", state, "--port", "0",
             "--add-site", "bench"], stdout=self.announce, stderr=self.log)
        for _ in range(300):
            self.announce.seek(0)
            line = self.announce.read()
            match = re.search(r"^listening (\S+) ca=(\S+)", line, re.M)
            if match:
                self.address, self.ca = match.group(1), match.group(2)
                break
            time.sleep(0.1)
        else:
            raise SystemExit("the emulator did not start")
        with open(os.path.join(state, "keys", "bench.key")) as f:
            self.key = f.read().strip()

    def requests(self):
        counts = {"upload": 0, "list": 0, "delete": 0}
        with open(self.log_path) as f:
            for line in f:
                # Each line starts with its time, then a space.
                match = re.match(r"\S+ (?:GET|POST) /api/(upload|list|delete) ", line)
                if match:
                    counts[match.group(1)] += 1
        return counts

    def clear_site(self):
        files = os.path.join(self.state, "sites", "bench", "files")
        shutil.rmtree(files)
        os.makedirs(files)

    def stop(self):
        self.process.terminate()
        self.process.wait()


def main():
    build, output = sys.argv[1], sys.argv[2]
    load = list(os.getloadavg())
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
        "measured": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "load_before": load, "load_after": list(os.getloadavg()),
        "cases": [dict(r, name=name) for name, r in rows],
    }
    with open(output, "w") as f:
        json.dump(result, f, indent=1)
        f.write("\n")


def run_measured(build, emulator, xdg, folder, *extra, command="push"):
    env = dict(os.environ, FERNCOVE_API_KEY=emulator.key, FERNCOVE_CONNECT_TO=emulator.address,
               FERNCOVE_CAINFO=emulator.ca, LD_PRELOAD=os.path.join(build, "tools/steer/libferncove-steer.so"),
               XDG_STATE_HOME=xdg)
    before = emulator.requests()
    started = time.monotonic()
    arguments = [command, folder, *extra] if folder else [command, *extra]
    # Output goes to files: a pipe nobody reads while waiting would stall a
    # long listing.
    with tempfile.TemporaryFile() as out_file, tempfile.TemporaryFile() as err_file:
        process = subprocess.Popen([os.path.join(build, "tools/cli/ferncove"), *arguments],
                                   env=env, stdout=out_file, stderr=err_file)
        # wait4 gives the child's own resource use, its peak RSS among it.
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        wall = time.monotonic() - started
        out_file.seek(0)
        err_file.seek(0)
        out = out_file.read().decode(errors="replace").strip()
        err = err_file.read().decode(errors="replace").strip()
    if command == "list":
        out = f"{len(out.splitlines())} paths listed"
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{command} {' '.join(extra)} failed: {err}")
    after = emulator.requests()
    return {"wall": wall, "cpu": usage.ru_utime + usage.ru_stime,
            "requests": {k: after[k] - before[k] for k in after}, "rss_kib": usage.ru_maxrss,
            "summary": out}


if __name__ == "__main__":
    main()
