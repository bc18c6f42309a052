#!/usr/bin/env python3
"""The emulator's costs against the work asked of it, for one or more
builds in the same run, their rounds interleaved:

- delete: on a site of 20,000 files, one request deleting 200 paths
  against one deleting a single path, each on a TLS connection made for it
  (the request alone is timed); each round deletes paths not deleted yet.
- replace: 5,000 small files (about 22 MB) pushed by the ferncove tool to
  an emptied site (every file created) against `push --full` of the same
  files (every file replaced).

Every figure is a ratio within one round, reported as the min and median
of ROUNDS rounds, with the load average when the run began.

Usage: emulator_costs.py [--json OUTPUT.json] BUILD_DIR [BUILD_DIR...]
Run by hand, not in CI.
"""
import http.client
import datetime
import json
import os
import shutil
import socket
import ssl
import statistics
import sys
import tempfile
import time
import urllib.parse

from benchlib import Emulator, date_site, run_measured, summary

ROUNDS = 5
SITE_FILES = 20_000
FOLDERS = 100
MANY = 200
SMALL_FILES = 5000


def site_file(i):
    return f"folder{i % FOLDERS:03d}/file{i}.txt"


class Connection:
    def __init__(self, emulator):
        self.emulator = emulator
        self.key = emulator.key

    def delete(self, paths):
        """Seconds for the request on a connection made just before it (the
        emulator closes one left idle), its handshake not counted."""
        host, port = self.emulator.address.rsplit(":", 1)
        raw = socket.create_connection((host, int(port)), timeout=60)
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        context = ssl.create_default_context(cafile=self.emulator.ca)
        self.http = http.client.HTTPConnection("ferncove.net", timeout=60)
        self.http.sock = context.wrap_socket(raw, server_hostname="ferncove.net")
        # Bytes, so that the head and the body go in one write.
        body = urllib.parse.urlencode([("filenames[]", p) for p in paths]).encode()
        started = time.perf_counter()
        self.http.request("POST", "/api/delete", body=body, headers={
            "Authorization": "Bearer " + self.key,
            "Content-Type": "application/x-www-form-urlencoded"})
        answer = self.http.getresponse()
        answer.read()
        elapsed = time.perf_counter() - started
        if answer.status != 200:
            raise SystemExit(f"delete answered {answer.status}")
        self.http.close()
        return elapsed


def large_site_emulator(build, state):
    """An emulator whose site holds SITE_FILES files, put in its folder
    while it was stopped and recorded by its next start."""
    emulator = Emulator(build, state)
    emulator.stop()
    files = os.path.join(state, "sites", "bench", "files")
    for folder in range(FOLDERS):
        os.makedirs(os.path.join(files, f"folder{folder:03d}"), exist_ok=True)
    for i in range(SITE_FILES):
        with open(os.path.join(files, site_file(i)), "w") as f:
            f.write(f"file {i}\n")
    return emulator.restart()


def generate_small_site(root):
    for i in range(SMALL_FILES):
        folder = os.path.join(root, f"section{i % 10}", f"part{i % 7}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"page{i}.html"), "w") as f:
            f.write(f"<html><body><h1>page {i}</h1>" + "<p>text</p>" * (300 + i % 200) +
                    "</body></html>\n")


def push(build, emulator, xdg, site, *extra):
    measured = run_measured(build, emulator, xdg, site, *extra)
    return measured["wall"], measured["emulator_cpu"]


def main():
    arguments = sys.argv[1:]
    output = None
    if arguments[:1] == ["--json"] and len(arguments) >= 2:
        output, arguments = arguments[1], arguments[2:]
    builds = [os.path.abspath(b) for b in arguments]
    if not builds:
        raise SystemExit(__doc__)
    load = os.getloadavg()
    work = tempfile.mkdtemp(prefix="ferncove-costs-bench-")
    try:
        site = os.path.join(work, "site")
        generate_small_site(site)
        date_site(site, 3600)
        deleting = [large_site_emulator(b, os.path.join(work, f"delete{n}"))
                    for n, b in enumerate(builds)]
        pushing = [Emulator(b, os.path.join(work, f"push{n}")) for n, b in enumerate(builds)]
        connections = [Connection(e) for e in deleting]
        results = {b: {"one": [], "many": [], "delete_ratio": [], "first": [], "full": [],
                       "full_ratio": [], "first_cpu": [], "full_cpu": []} for b in builds}
        try:
            next_file = 0
            for round_number in range(ROUNDS):
                for n, build in enumerate(builds):
                    r = results[build]
                    one = connections[n].delete([site_file(next_file)])
                    many = connections[n].delete(
                        [site_file(i) for i in range(next_file + 1, next_file + 1 + MANY)])
                    r["one"].append(one)
                    r["many"].append(many)
                    r["delete_ratio"].append(many / one)
                next_file += MANY + 1
                for n, build in enumerate(builds):
                    r = results[build]
                    pushing[n].clear_site()
                    xdg = os.path.join(work, f"xdg{n}-{round_number}")
                    first, first_cpu = push(build, pushing[n], xdg, site)
                    full, full_cpu = push(build, pushing[n], xdg, site, "--full")
                    r["first_cpu"].append(first_cpu)
                    r["full_cpu"].append(full_cpu)
                    r["first"].append(first)
                    r["full"].append(full)
                    r["full_ratio"].append(full / first)
        finally:
            for e in deleting + pushing:
                e.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"load average when the run began: {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}; "
          f"{ROUNDS} interleaved rounds; min / median\n")
    print(f"| build | delete 1 path (ms) | delete {MANY} paths (ms) | {MANY} / 1 |"
          f" first push of {SMALL_FILES} (s) | push --full (s) | --full / first |"
          " emulator CPU, first / --full (s) |")
    print("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    for build in builds:
        r = results[build]
        ms = lambda values: [v * 1000 for v in values]
        print(f"| {build} | {summary(ms(r['one']))} | {summary(ms(r['many']))} |"
              f" {summary(r['delete_ratio'])} | {summary(r['first'])} | {summary(r['full'])} |"
              f" {summary(r['full_ratio'])} |"
              f" {statistics.median(r['first_cpu']):.2f} / {statistics.median(r['full_cpu']):.2f} |")
    if output:
        with open(output, "w") as f:
            json.dump({"measured": datetime.datetime.now(datetime.timezone.utc).strftime(
                "%Y-%m-%d %H:%M UTC"), "rounds": ROUNDS, "site_files": SITE_FILES, "many": MANY,
                "small_files": SMALL_FILES, "load_before": list(load),
                "load_after": list(os.getloadavg()), "builds": list(results.values())}, f, indent=1)
            f.write("\n")


if __name__ == "__main__":
    main()
