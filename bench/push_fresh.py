#!/usr/bin/env python3
"""What a push of an unchanged site costs when the site's listing says what
it holds. Against the emulator on loopback over TLS, as push_site.py:

- 1,000 files (about 20 MiB, a documentation tree's mix of pages, images
  and a few larger files): a first push to an empty site, then pushes of
  the unchanged folder from fresh machines, each with a state folder of its
  own that holds nothing (a CI runner, a second laptop). Goal: the fresh
  machine's push takes at most 0.6 of the first push's time.
- 50,000 small files: a first push, then pushes of the unchanged folder
  with the record (every file's identity recorded, so none is read),
  against `ferncove list` of the same site, the floor of any push. Goal:
  within 1.5 times the listing.
- The digest: SHA-1 alone (what the record keeps, as the listing gives it)
  against SHA-256 alone and both over the same bytes (OpenSSL through
  Python's hashlib), as a ratio.

Each case that changes nothing runs several times and gives its median.
Every goal is a ratio of figures from this one run.

Usage: push_fresh.py BUILD_DIR OUTPUT.json
"""
import datetime
import hashlib
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

from benchlib import Emulator, date_site, generate_small, run_measured

REPEATS = 5


def generate_docs(root):
    """1,000 files: 900 pages of 4 to 40 KiB, 90 images of 40 to 130 KiB,
    10 archives of 500 KiB."""
    sizes = [("page%d.html" % i, 4096 + (i * 397) % 36864) for i in range(900)]
    sizes += [("image%d.png" % i, 40960 + (i * 1013) % 92160) for i in range(90)]
    sizes += [("archive%d.zip" % i, 512 * 1024) for i in range(10)]
    for i, (name, size) in enumerate(sizes):
        folder = os.path.join(root, "part%d" % (i % 12), "sub%d" % (i % 5))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(os.urandom(size))


def digest_rates():
    block = os.urandom(64 * 1024 * 1024)

    def seconds(*algorithms):
        best = None
        for _ in range(3):
            started = time.perf_counter()
            for name in algorithms:
                hashlib.new(name, block).digest()
            took = time.perf_counter() - started
            best = took if best is None else min(best, took)
        return best

    sha1, sha256, both = seconds("sha1"), seconds("sha256"), seconds("sha1", "sha256")
    return {"mib": 64, "sha1_s": sha1, "sha256_s": sha256, "both_s": both,
            "sha256_over_sha1": sha256 / sha1, "both_over_sha1": both / sha1}


def median_case(build, emulator, xdg_of, folder, repeats, command="push"):
    runs = [run_measured(build, emulator, xdg_of(i), folder, command=command)
            for i in range(repeats)]
    return dict(runs[0], wall=statistics.median(r["wall"] for r in runs),
                cpu=statistics.median(r["cpu"] for r in runs), runs=repeats,
                uploads=sum(r["requests"]["upload"] for r in runs))


def fresh_machine_case(build, work):
    site = os.path.join(work, "docs")
    generate_docs(site)
    date_site(site, 3600)
    emulator = Emulator(build, os.path.join(work, "state-docs"))
    try:
        first = run_measured(build, emulator, os.path.join(work, "xdg-first"), site)
        fresh = median_case(build, emulator, lambda i: os.path.join(work, "xdg-fresh%d" % i), site,
                            REPEATS)
    finally:
        emulator.stop()
    return {"files": 1000, "bytes": sum(os.path.getsize(os.path.join(d, n))
                                        for d, _, names in os.walk(site) for n in names),
            "first": first, "fresh": fresh, "ratio": fresh["wall"] / first["wall"]}


def large_site_case(build, work, count):
    site = os.path.join(work, "small")
    generate_small(site, count)
    date_site(site, 3600)
    emulator = Emulator(build, os.path.join(work, "state-small"))
    xdg = os.path.join(work, "xdg-small")
    try:
        first = run_measured(build, emulator, xdg, site)
        # Once more, so that every file's identity is recorded, settled.
        run_measured(build, emulator, xdg, site)
        unchanged = median_case(build, emulator, lambda i: xdg, site, REPEATS)
        listing = median_case(build, emulator, lambda i: xdg, None, REPEATS, command="list")
    finally:
        emulator.stop()
    return {"files": count, "first": first, "unchanged": unchanged, "listing": listing,
            "ratio": unchanged["wall"] / listing["wall"]}


def main():
    build, output = sys.argv[1], sys.argv[2]
    load = list(os.getloadavg())
    work = tempfile.mkdtemp(prefix="ferncove-push-fresh-")
    try:
        result = {
            "measured": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
            "load_before": load,
            "fresh_machine": fresh_machine_case(build, work),
            "large_site": large_site_case(build, work, 50000),
            # Last: the tool's peak RSS, read from wait4(), counts what the
            # process it was forked from held, 64 MiB of bytes among it.
            "digests": digest_rates(),
            "load_after": list(os.getloadavg()),
        }
    finally:
        shutil.rmtree(work, ignore_errors=True)
    with open(output, "w") as f:
        json.dump(result, f, indent=1)
        f.write("\n")
    print(json.dumps({"fresh/first": result["fresh_machine"]["ratio"],
                      "unchanged/listing": result["large_site"]["ratio"],
                      "digests": result["digests"]}, indent=1))


if __name__ == "__main__":
    main()
