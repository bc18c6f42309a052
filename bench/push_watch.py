#!/usr/bin/env python3
"""push --watch against the emulator and its preview on loopback:

- latency: a file saved, then polled from the preview (every 2 ms) until
  served with the new content; median, 90th percentile and worst of 20,
  the settle time (200 ms, the default) included;
- burst: 500 files written within half a second; the upload requests the
  emulator logged for them, and the rounds that carried them;
- idle CPU: the tool's user and system time (from /proc/PID/stat, in
  clock ticks) and its time on a CPU (from /proc/PID/schedstat, in
  nanoseconds) over 10 s with nothing changing;
- memory: the tool's RSS (VmRSS) after 10 and after 1,000 rounds, each
  round one file saved (with --settle 10, so that 1,000 rounds take
  seconds, not minutes).

Usage: push_watch.py [BUILD_DIR [OUTPUT.json]]
  BUILD_DIR    where the tool, the emulator and the steering preload are
               built (default: build/ beside this folder)
  OUTPUT.json  where the figures go (default: bench/results/push_watch.json)
Run by hand, not in CI: it takes about a minute.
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
import urllib.error
import urllib.request

import benchlib

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
HERE = os.path.dirname(os.path.abspath(__file__))


class Emulator(benchlib.Emulator):
    def __init__(self, build, state):
        super().__init__(build, state, preview=True)
        self.preview = self.preview_url

    def uploads(self):
        with open(self.log_path) as f:
            # Each line starts with its time, then a space.
            return sum(1 for line in f if line.partition(" ")[2].startswith("POST /api/upload "))

    def served(self, path):
        request = urllib.request.Request(f"{self.preview}/{path}",
                                         headers={"Host": "bench.localhost"})
        try:
            with urllib.request.urlopen(request, timeout=5) as answer:
                return answer.read()
        except urllib.error.HTTPError:
            return None

class Watch:
    def __init__(self, build, emulator, work, site, *options):
        env = dict(os.environ, FERNCOVE_API_KEY=emulator.key,
                   FERNCOVE_CONNECT_TO=emulator.address, FERNCOVE_CAINFO=emulator.ca,
                   XDG_STATE_HOME=os.path.join(work, "xdg"),
                   LD_PRELOAD=os.path.join(build, "tools/steer/libferncove-steer.so"))
        self.out_path = os.path.join(work, f"watch-{time.monotonic_ns()}.out")
        with open(self.out_path, "w") as out, open(self.out_path + ".err", "w") as err:
            self.process = subprocess.Popen(
                [os.path.join(build, "tools/cli/ferncove"), "--json", "push", site, "--watch",
                 "--delete", *options], env=env, stdout=out, stderr=err)

    def rounds(self):
        with open(self.out_path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def await_rounds(self, count, limit=120):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            rounds = self.rounds()
            if len(rounds) >= count:
                return rounds
            time.sleep(0.001)
        raise SystemExit(f"fewer than {count} rounds after {limit} s")

    def cpu_ms(self):
        with open(f"/proc/{self.process.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) * 1000 / CLOCK_TICKS

    def cpu_ns(self):
        """Time on a CPU, in nanoseconds, from the scheduler's own count."""
        with open(f"/proc/{self.process.pid}/schedstat") as f:
            return int(f.read().split()[0])

    def rss_kib(self):
        with open(f"/proc/{self.process.pid}/status") as f:
            return int(re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M).group(1))

    def stop(self):
        self.process.send_signal(2)
        return self.process.wait()


def write(path, content):
    with open(path, "w") as f:
        f.write(content)


def await_served(emulator, path, content, limit=30):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if emulator.served(path) == content:
            return time.monotonic()
        time.sleep(0.002)
    raise SystemExit(f"{path} not served after {limit} s")


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build")
    output = sys.argv[2] if len(sys.argv) > 2 else os.path.join(HERE, "results", "push_watch.json")
    work = tempfile.mkdtemp(prefix="ferncove-watch-bench-")
    load = list(os.getloadavg())
    try:
        emulator = Emulator(build, os.path.join(work, "state"))
        try:
            site = os.path.join(work, "site")
            os.makedirs(site)
            write(os.path.join(site, "index.html"), "home")
            watch = Watch(build, emulator, work, site)
            watch.await_rounds(1)

            # latency, write to served
            latencies = []
            for i in range(20):
                content = f"saved {i}\n"
                path = f"page{i}.html"
                write(os.path.join(site, path), content)
                written = time.monotonic()
                served = await_served(emulator, path, content.encode())
                latencies.append(served - written)
            latencies.sort()

            # a burst of 500 files within half a second
            rounds_before = len(watch.await_rounds(21))
            uploads_before = emulator.uploads()
            os.makedirs(os.path.join(site, "burst"))
            started = time.monotonic()
            for i in range(500):
                write(os.path.join(site, "burst", f"f{i}.html"), f"burst {i}\n")
                pause = started + (i + 1) * 0.0008 - time.monotonic()
                if pause > 0:
                    time.sleep(pause)
            burst_seconds = time.monotonic() - started
            await_served(emulator, "burst/f499.html", b"burst 499\n")
            end = time.monotonic() + 30
            while sum(len(r["uploaded"]) for r in watch.rounds()[rounds_before:]) < 500:
                if time.monotonic() > end:
                    raise SystemExit("the burst was not all pushed")
                time.sleep(0.01)
            burst_rounds = len(watch.rounds()) - rounds_before
            burst_uploads = emulator.uploads() - uploads_before

            # idle CPU over 10 s
            time.sleep(1)
            cpu_before, ns_before = watch.cpu_ms(), watch.cpu_ns()
            time.sleep(10)
            idle_cpu_ms = watch.cpu_ms() - cpu_before
            idle_cpu_ns = watch.cpu_ns() - ns_before
            watch.stop()

            # RSS after 10 and after 1,000 rounds, each one file saved
            memory = Watch(build, emulator, work, site, "--settle", "10")
            memory.await_rounds(1)
            rss = {}
            for i in range(1, 1001):
                write(os.path.join(site, "round.html"), f"round {i}\n")
                memory.await_rounds(i + 1)
                if i in (10, 1000):
                    rss[i] = memory.rss_kib()
            memory.stop()
        finally:
            emulator.stop()
        result = {
            "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
            "load_before": load,
            "settle_ms": 200,
            "latency_s": {"median": statistics.median(latencies), "p90": latencies[17],
                          "worst": latencies[-1], "runs": len(latencies)},
            "burst": {"files": 500, "written_in_s": burst_seconds,
                      "upload_requests": burst_uploads, "rounds": burst_rounds},
            "idle_cpu_ms_over_10_s": idle_cpu_ms,
            "idle_cpu_ns_over_10_s_schedstat": idle_cpu_ns,
            "rss_kib": {"after_10_rounds": rss[10], "after_1000_rounds": rss[1000],
                        "growth": rss[1000] - rss[10]},
        }
        os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
        with open(output, "w") as f:
            json.dump(result, f, indent=2)
            f.write("\n")
        print(json.dumps(result, indent=2))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
