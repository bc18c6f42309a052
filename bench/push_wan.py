#!/usr/bin/env python3
"""Push over a long link, and push against its floors on loopback.

Two sites: pages and media (5,000 pages of 0.6 to 3 KB and three media
files of 20 MiB) and a documentation tree (1,000 files, 67 MB, made
deterministically by benchlib.generate_docs_tree). --quick makes both
smaller (2,000 pages and three files of 3 MiB; 300 files, 8 MB).

Over the link (ferncove_wan_relay on 127.0.0.1 in front of the emulator:
40 ms each way, 20 Mbit/s per direction shared by every connection, one
round trip held back per new connection, at most 1 MiB in flight per
connection), in interleaved rounds:

- first push, default and --jobs 1, and ferncove_push_client sending the
  push's own requests 4 at a time, each to a fresh emulator;
- on a site pushed before: an unchanged push, a bare `ferncove list`, and
  (pages and media) `push --delete` of 1,000 pages, put back and pushed
  again, untimed, after each.

On loopback without the relay, in interleaved rounds: push (default and
--jobs 1) and the client, to ferncove_push_sink and to a fresh emulator.

The client's requests are those push made of the same site to the sink
beforehand (recorded by the sink), checked to be the same requests. For
each case the connections made and the TLS key exchange groups the server
chose are kept: over the link as the relay read them from the emulator's
ServerHello, on loopback as the sink reports them.

Usage: push_wan.py BENCH_BUILD OUTPUT.json [--quick] [--rounds N] [--sink-rounds N]
  BENCH_BUILD  build-bench/ (the tool, emulator and steering under ferncove/)
Writes the figures to OUTPUT.json (for bench/report.py) and prints each
case's min / median. Run by hand, not in CI: the full run (3 rounds over
the link, 5 on loopback) takes about twelve minutes, --quick about three.
Sends only to 127.0.0.1.
"""
import argparse
import json
import os
import shutil
import sys
import tempfile
import time

from benchlib import (Emulator, Relay, Sink, Workspace, date_site, generate_docs_tree,
                      generate_site, interleaved, load_average, now_utc, run_command, site_bytes,
                      summary, tool_env)

DELETED = 1000
LINK = {"delay_ms": 40, "mbit": 20, "window_kib": 1024, "queue_ms": 50}


class Bench(Workspace):
    def tool(self, server, xdg, *arguments, check=True):
        """(wall, CPU, failure text or None) of one run of the tool."""
        code, wall, usage, _, err = run_command(
            [os.path.join(self.build, "tools/cli/ferncove"), *arguments],
            tool_env(self.build, server, xdg), check=check)
        return wall, usage.ru_utime + usage.ru_stime, (err[-400:] if code else None)

    def client(self, server, plan, site, jobs=4):
        env = dict(os.environ, FERNCOVE_API_KEY=server.key)
        code, wall, usage, _, err = run_command(
            [os.path.join(self.bench, "ferncove_push_client"), plan, site, str(jobs),
             server.address, server.ca], env, check=False)
        return wall, usage.ru_utime + usage.ru_stime, (err[-400:] if code else None)

    def emulator(self):
        return Emulator(self.build, self.fresh("state"))

    def relay(self, server):
        return Relay(self.bench, server, self.fresh("relay"), **LINK)


def record_plan(b, site, name):
    """The requests push makes of the site, as the sink saw them, checked
    against the client's sending of them."""
    plan = os.path.join(b.work, f"plan-{name}.jsonl")
    again = plan + ".again"
    for path, send in ((plan, lambda s: b.tool(s, b.fresh("xdg"), "push", site)),
                       (again, lambda s: b.client(s, plan, site))):
        sink = Sink(b.bench, b.fresh("sink"), record=path)
        try:
            _, _, failure = send(sink)
            if failure:
                raise SystemExit(f"recording the plan of {name}: {failure}")
        finally:
            sink.stop()
    with open(plan) as f:
        recorded = [json.loads(line) for line in f if line.strip()]
    with open(again) as f:
        resent = [json.loads(line) for line in f if line.strip()]
    if sorted(map(json.dumps, (r[1:] for r in recorded))) != \
            sorted(map(json.dumps, (r[1:] for r in resent))):
        raise SystemExit(f"the client's requests of {name} are not push's")
    return plan, {"requests": len(recorded), "files": sum(len(r[1]) for r in recorded),
                  "body_bytes": sum(r[2] for r in recorded)}


class Cases:
    """Each case's runs: wall and CPU seconds, connections, groups, failures."""

    def __init__(self):
        self.cases = {}

    def add(self, group, name, wall, cpu, failure=None, connections=None, groups=()):
        c = self.cases.setdefault(group, {}).setdefault(
            name, {"wall": [], "cpu": [], "connections": [], "groups": {}, "failures": []})
        if failure:
            c["failures"].append(failure)
            print(f"  {name}: FAILED after {wall:.2f} s: {failure.splitlines()[-1]}",
                  file=sys.stderr, flush=True)
        else:
            c["wall"].append(wall)
            c["cpu"].append(cpu)
        if connections is not None:
            c["connections"].append(connections)
        for g in groups:
            c["groups"][g] = c["groups"].get(g, 0) + 1


def over_relay(server, relay, run):
    """Runs run(relay), giving what it returns with the connections made
    through the relay meanwhile and the groups their server chose."""
    before = len(relay.ended())
    wall, cpu, failure = run(relay)
    ended = relay.ended()[before:]
    return wall, cpu, failure, len(ended), [g for _, _, g in ended]


def on_sink(sink, run):
    before = len(sink.connections())
    wall, cpu, failure = run(sink)
    time.sleep(0.05)  # the sink prints as each connection ends
    seen = sink.connections()[before:]
    return wall, cpu, failure, len(seen), [g for g, _ in seen]


def wan_first_pushes(b, sites, plans, cases, rounds):
    def fresh_first(site_name, run):
        def measure():
            emulator = b.emulator()
            relay = b.relay(emulator)
            try:
                return over_relay(emulator, relay, run)
            finally:
                relay.stop()
                emulator.stop()
                shutil.rmtree(emulator.state, ignore_errors=True)
        return measure

    order = []
    for name, site in sites.items():
        order += [
            (f"{name}: first push, default", fresh_first(
                name, lambda s, site=site: b.tool(s, b.fresh("xdg"), "push", site, check=False))),
            (f"{name}: first push, --jobs 1", fresh_first(
                name, lambda s, site=site: b.tool(s, b.fresh("xdg"), "push", site, "--jobs", "1",
                                                  check=False))),
            (f"{name}: client, 4 at a time", fresh_first(
                name, lambda s, site=site, name=name: b.client(s, plans[name], site))),
        ]

    def record(case, measured):
        print(f"  {case}: {measured[0]:.2f} s", file=sys.stderr, flush=True)
        cases.add("wan", case, measured[0], measured[1], measured[2], measured[3], measured[4])
    interleaved(order, rounds, record)


def wan_pushed_site(b, sites, cases, rounds):
    """Unchanged push, listing and (pages and media) deletions on sites
    pushed once before, each behind a relay of its own."""
    running = []
    order = []
    try:
        for name, site in sites.items():
            emulator = b.emulator()
            relay = b.relay(emulator)
            running += [relay, emulator]
            xdg = b.fresh("xdg")
            for _ in range(2):  # the second settles every file's identity
                b.tool(relay, xdg, "push", site)

            def unchanged(relay=relay, emulator=emulator, xdg=xdg, site=site):
                return over_relay(emulator, relay, lambda s: b.tool(s, xdg, "push", site))

            def listing(relay=relay, emulator=emulator, xdg=xdg):
                return over_relay(emulator, relay, lambda s: b.tool(s, xdg, "list"))

            order += [(f"{name}: unchanged push", unchanged), (f"{name}: ferncove list", listing)]
            if name == "pages and media":
                aside = os.path.join(b.work, "aside")
                os.makedirs(aside)
                pages = sorted(os.path.relpath(os.path.join(folder, n), site)
                               for folder, _, names in os.walk(site) for n in names
                               if n.endswith(".html"))
                chosen = pages[::max(1, len(pages) // DELETED)][:DELETED]

                def deletion(relay=relay, emulator=emulator, xdg=xdg, site=site, chosen=chosen,
                             aside=aside):
                    for i, path in enumerate(chosen):
                        os.rename(os.path.join(site, path), os.path.join(aside, str(i)))
                    try:
                        return over_relay(emulator, relay, lambda s: b.tool(
                            s, xdg, "push", site, "--delete", "--max-delete", str(DELETED),
                            check=False))
                    finally:
                        for i, path in enumerate(chosen):
                            os.rename(os.path.join(aside, str(i)), os.path.join(site, path))
                        b.tool(relay, xdg, "push", site)
                        time.sleep(2.5)  # past the tool's margin for the files' new times
                order.append((f"{name}: push --delete of {len(chosen):,} pages", deletion))

        def record(case, measured):
            print(f"  {case}: {measured[0]:.2f} s", file=sys.stderr, flush=True)
            cases.add("wan", case, *measured)
        interleaved(order, rounds, record)
    finally:
        for process in running:
            process.stop()


def loopback(b, sites, plans, cases, rounds):
    sink = Sink(b.bench, b.fresh("sink"))

    def to_emulator(run):
        def measure():
            emulator = b.emulator()
            try:
                wall, cpu, failure = run(emulator)
                return wall, cpu, failure, None, ()
            finally:
                emulator.stop()
                shutil.rmtree(emulator.state, ignore_errors=True)
        return measure

    try:
        order = []
        for name, site in sites.items():
            push = lambda s, site=site: b.tool(s, b.fresh("xdg"), "push", site, check=False)
            push1 = lambda s, site=site: b.tool(s, b.fresh("xdg"), "push", site, "--jobs", "1",
                                                check=False)
            client = lambda s, site=site, name=name: b.client(s, plans[name], site)
            order += [
                (f"{name}: push, default -> sink", lambda run=push: on_sink(sink, run)),
                (f"{name}: push --jobs 1 -> sink", lambda run=push1: on_sink(sink, run)),
                (f"{name}: client, 4 at a time -> sink", lambda run=client: on_sink(sink, run)),
                (f"{name}: push, default -> emulator", to_emulator(push)),
                (f"{name}: push --jobs 1 -> emulator", to_emulator(push1)),
                (f"{name}: client, 4 at a time -> emulator", to_emulator(client)),
            ]

        def record(case, measured):
            cases.add("loopback", case, *measured)
        interleaved(order, rounds, record)
    finally:
        sink.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("bench")
    parser.add_argument("output")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--sink-rounds", type=int, default=5)
    arguments = parser.parse_args()
    load_before = load_average()
    started = time.monotonic()
    work = tempfile.mkdtemp(prefix="ferncove-push-wan-")
    cases = Cases()
    try:
        b = Bench(os.path.abspath(arguments.bench), work)
        sites = {"pages and media": os.path.join(work, "pages"),
                 "documentation": os.path.join(work, "docs")}
        if arguments.quick:
            generate_site(sites["pages and media"], pages=2000, media_mib=(3, 3, 3))
            generate_docs_tree(sites["documentation"], files=300, total_bytes=8_000_000)
        else:
            generate_site(sites["pages and media"], pages=5000, media_mib=(20, 20, 20))
            generate_docs_tree(sites["documentation"], files=1000, total_bytes=67_000_000)
        for site in sites.values():
            date_site(site, 3600)
        described = {}
        plans = {}
        for name, site in sites.items():
            plans[name], plan = record_plan(b, site, name)
            files = sum(len(n) for _, _, n in os.walk(site))
            described[name] = dict(plan, site_files=files, site_bytes=site_bytes(site))
        print("over the link: first pushes...", file=sys.stderr, flush=True)
        wan_first_pushes(b, sites, plans, cases, arguments.rounds)
        print("over the link: unchanged, listing, deletions...", file=sys.stderr, flush=True)
        wan_pushed_site(b, sites, cases, arguments.rounds)
        print("on loopback: sink and emulator...", file=sys.stderr, flush=True)
        loopback(b, sites, plans, cases, arguments.sink_rounds)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    result = {
        "measured": now_utc(), "quick": arguments.quick, "rounds": arguments.rounds,
        "sink_rounds": arguments.sink_rounds, "load_before": load_before,
        "load_after": load_average(), "seconds": round(time.monotonic() - started),
        "link": dict(LINK, round_trip_s=2 * LINK["delay_ms"] / 1000,
                     bytes_per_second=LINK["mbit"] * 1e6 / 8),
        "sites": described, "cases": cases.cases,
    }
    with open(arguments.output, "w") as f:
        json.dump(result, f, indent=1)
        f.write("\n")
    for where, by_name in cases.cases.items():
        for name, c in by_name.items():
            figures = summary(c["wall"]) + " s" if c["wall"] else "failed"
            print(f"{where}, {name}: {figures} (min / median of {len(c['wall'])})")


if __name__ == "__main__":
    main()
