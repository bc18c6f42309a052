#!/usr/bin/env python3
"""A site of many small files, for two or more builds, their rounds
interleaved: the tool's CPU for a first push (its progress kept as it
goes), the wall time of an unchanged push (every file's identity recorded,
so none is read) and the emulator's CPU for the listings it answers: the
push's and a bare `ferncove list`'s.

Each build runs its own emulator on loopback over TLS, on the same folder.
Every figure is reported as the min and median of ROUNDS rounds, and as a
ratio of each build to the first one, with the load average of the run.

Usage: listing_scale.py [--files N] [--json OUTPUT.json] [--note TEXT] BUILD_DIR [BUILD_DIR...]
  --note  what the builds are, for bench/report.py to print below the figures
Run by hand, not in CI: it takes minutes.
"""
import argparse
import datetime
import json
import os
import shutil
import statistics
import tempfile

from benchlib import Emulator, cpu_seconds, date_site, generate_small, run_measured

ROUNDS = 3


def with_emulator_cpu(emulator, measure):
    before = cpu_seconds(emulator.process.pid)
    figures = measure()
    return dict(figures, emulator_cpu=cpu_seconds(emulator.process.pid) - before)


def one_round(build, emulator, work, site, number):
    emulator.clear_site()
    xdg = os.path.join(work, f"xdg-{os.path.basename(build)}-{number}")
    first = run_measured(build, emulator, xdg, site)
    # Once more, so that every file's identity is recorded, settled.
    run_measured(build, emulator, xdg, site)
    unchanged = with_emulator_cpu(emulator, lambda: run_measured(build, emulator, xdg, site))
    listing = with_emulator_cpu(emulator,
                                lambda: run_measured(build, emulator, xdg, None, command="list"))
    return {"first_push_tool_cpu": first["cpu"], "first_push_wall": first["wall"],
            "unchanged_push_wall": unchanged["wall"],
            "unchanged_push_emulator_cpu": unchanged["emulator_cpu"],
            "listing_wall": listing["wall"], "listing_emulator_cpu": listing["emulator_cpu"],
            "unchanged_over_listing": unchanged["wall"] / listing["wall"]}


def summary(values):
    return {"min": min(values), "median": statistics.median(values)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=50_000)
    parser.add_argument("--json")
    parser.add_argument("--note")
    parser.add_argument("builds", nargs="+")
    arguments = parser.parse_args()
    load = list(os.getloadavg())
    work = tempfile.mkdtemp(prefix="ferncove-listing-scale-")
    try:
        site = os.path.join(work, "small")
        generate_small(site, arguments.files)
        date_site(site, 3600)
        emulators = {b: Emulator(b, os.path.join(work, f"state{i}"))
                     for i, b in enumerate(arguments.builds)}
        rounds = {b: [] for b in arguments.builds}
        try:
            for number in range(ROUNDS):
                for build in arguments.builds:
                    rounds[build].append(one_round(build, emulators[build], work, site, number))
        finally:
            for emulator in emulators.values():
                emulator.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    baseline = arguments.builds[0]
    result = {
        "measured": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "files": arguments.files, "rounds": ROUNDS, "load_before": load,
        "load_after": list(os.getloadavg()), "builds": {},
    }
    if arguments.note:
        result["note"] = arguments.note
    for build in arguments.builds:
        figures = {name: summary([r[name] for r in rounds[build]]) for name in rounds[build][0]}
        # Round by round against the first build's same round.
        figures["over_first_build"] = {
            name: summary([r[name] / b[name] for r, b in zip(rounds[build], rounds[baseline])
                           if b[name] > 0] or [float("nan")])
            for name in rounds[build][0] if name != "unchanged_over_listing"}
        result["builds"][build] = figures
    text = json.dumps(result, indent=1)
    if arguments.json:
        with open(arguments.json, "w") as f:
            f.write(text + "\n")
    print(text)


if __name__ == "__main__":
    main()
