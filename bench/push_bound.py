#!/usr/bin/env python3
"""How far push is from the floors under it, in one run on loopback over
TLS (certificates checked), every case interleaved with the others in each
of RUNS rounds:

- the push benchmark's site (push_site.py: 5,000 small pages and three
  files of 20, 35 and 50 MiB), first push: the ferncove tool at its default
  --jobs 4 and at --jobs 1, to a fresh emulator each time;
- ferncove_push_client, the least a libcurl client can do to send the same
  requests (the same files in the same multipart bodies, batched as push
  batched them, 4 at a time), to a fresh emulator and to ferncove_push_sink,
  a TLS server that reads and drops each body; and push itself to the sink;
- first pushes of 5,000 and of 50,000 files of a few bytes (100 folders),
  each to a fresh emulator;
- an unchanged push of those 50,000 files against `ferncove list` of the
  same site, the listing every push starts with.

The batches are those of a push of the site to the sink beforehand, which
records the parts of each request in the order they arrived; the client's
requests, recorded the same way, are checked to be the same requests (the
same parts, the same body lengths), and the emulator's log to hold as many
uploads from push and from the client.

Usage: push_bound.py BENCH_BUILD OUTPUT.json [RUNS]
  BENCH_BUILD  build-bench/ (the tool, emulator and steering under ferncove/)
  RUNS         rounds (default 5)
Run by hand, not in CI: about three minutes. Sends only to 127.0.0.1.
"""
import json
import os
import shutil
import sys
import tempfile
import time

from benchlib import (Emulator, Sink, Workspace, date_site, generate_site, generate_small,
                      interleaved, load_average, now_utc, timed, tool_env)

class Bench(Workspace):
    def tool(self, server, xdg, *arguments):
        return timed([os.path.join(self.build, "tools/cli/ferncove"), *arguments],
                     tool_env(self.build, server, xdg))

    def client(self, server, plan, site, jobs=4):
        env = dict(os.environ, FERNCOVE_API_KEY=server.key)
        return timed([os.path.join(self.bench, "ferncove_push_client"), plan, site, str(jobs),
                      server.address, server.ca], env)

    def with_emulator(self, work):
        """Runs work(emulator) on a fresh emulator, then removes its state."""
        state = self.fresh("state")
        emulator = Emulator(self.build, state)
        try:
            return work(emulator)
        finally:
            emulator.stop()
            shutil.rmtree(state, ignore_errors=True)


def main():
    bench, output = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    load_before = load_average()
    started = time.monotonic()
    work = tempfile.mkdtemp(prefix="ferncove-push-bound-")
    cases = {}
    checks = {}
    try:
        b = Bench(bench, work)
        site = os.path.join(work, "site")
        generate_site(site)
        small = {}
        for count in (5000, 50000):
            small[count] = os.path.join(work, f"small{count}")
            generate_small(small[count], count)
        for folder in (site, *small.values()):
            date_site(folder, 3600)

        # The batches push makes of the site, as the sink saw them.
        plan = os.path.join(work, "plan.jsonl")
        recorder = Sink(bench, b.fresh("sink"), record=plan)
        try:
            b.tool(recorder, b.fresh("xdg"), "push", site)
        finally:
            recorder.stop()
        with open(plan) as f:
            recorded = [json.loads(line) for line in f if line.strip()]
        batches = [parts for _, parts, _ in recorded]
        # The client's requests, recorded the same way, are push's.
        again = os.path.join(work, "plan-again.jsonl")
        recorder = Sink(bench, b.fresh("sink"), record=again)
        try:
            b.client(recorder, plan, site)
        finally:
            recorder.stop()
        with open(again) as f:
            resent = [json.loads(line) for line in f if line.strip()]
        if sorted(map(json.dumps, (r[1:] for r in recorded))) != \
                sorted(map(json.dumps, (r[1:] for r in resent))):
            raise SystemExit("the client's requests are not push's")
        checks["plan"] = {"requests": len(batches), "files": sum(len(p) for p in batches),
                          "bytes": sum(size for p in batches for _, _, size in p),
                          "body_bytes": sum(length for _, _, length in recorded)}

        def first_push(*extra):
            def work_on(emulator):
                measured = b.tool(emulator, b.fresh("xdg"), "push", site, *extra)
                checks.setdefault("emulator uploads of a first push" + "".join(" " + e for e in extra),
                                  emulator.requests()["upload"])
                return measured
            return lambda: b.with_emulator(work_on)

        def client_to_emulator():
            def work_on(emulator):
                measured = b.client(emulator, plan, site)
                checks.setdefault("emulator uploads from the client", emulator.requests()["upload"])
                return measured
            return b.with_emulator(work_on)

        def small_first(count):
            return lambda: b.with_emulator(lambda e: b.tool(e, b.fresh("xdg"), "push", small[count]))

        sink = Sink(bench, b.fresh("sink"))
        try:
            order = [
                ("push, default (--jobs 4) -> emulator", first_push()),
                ("push --jobs 1 -> emulator", first_push("--jobs", "1")),
                ("client (4 at a time) -> emulator", client_to_emulator),
                ("client (4 at a time) -> sink", lambda: b.client(sink, plan, site)),
                ("push, default (--jobs 4) -> sink", lambda: b.tool(sink, b.fresh("xdg"), "push", site)),
                ("first push of 5,000 small files", small_first(5000)),
                ("first push of 50,000 small files", small_first(50000)),
            ]

            def record(name, measured):
                cases.setdefault(name, {"wall": [], "cpu": []})
                cases[name]["wall"].append(measured[0])
                cases[name]["cpu"].append(measured[1])
            interleaved(order, runs, record)
        finally:
            sink.stop()

        def unchanged(emulator):
            xdg = b.fresh("xdg")
            b.tool(emulator, xdg, "push", small[50000])
            for _ in range(runs):
                for name, arguments in (("unchanged push of 50,000 small files", ("push", small[50000])),
                                        ("ferncove list of the 50,000 files", ("list",))):
                    wall, cpu = b.tool(emulator, xdg, *arguments)
                    cases.setdefault(name, {"wall": [], "cpu": []})
                    cases[name]["wall"].append(wall)
                    cases[name]["cpu"].append(cpu)
        b.with_emulator(unchanged)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    result = {
        "measured": now_utc(), "runs": runs, "load_before": load_before,
        "load_after": load_average(),
        "seconds": round(time.monotonic() - started), "checks": checks, "cases": cases,
    }
    with open(output, "w") as f:
        json.dump(result, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
