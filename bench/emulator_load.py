#!/usr/bin/env python3
"""The emulator under hostile load, on loopback, two builds in one run: how
long a listing (API, over TLS with the certificate checked) and a preview
page take while 1,000 connections send nothing and 100 trickle a byte every
half second, against the same requests with no such connections; and the
emulator's peak resident size under six 300 MB request lines at once to
each server, alone and beside 1,000 idle connections to each. Each round starts a fresh emulator
of each build in turn (the order alternating), so that one build's backlog
never reaches the other's figures; a request that has no answer within
TIMEOUT seconds is recorded as such.

Usage: emulator_load.py OUTPUT.json EMULATOR [BASELINE_EMULATOR]
  EMULATOR           the emulator binary measured
  BASELINE_EMULATOR  a second one, measured beside it (optional)
Run by hand, not in CI: about four minutes with a baseline that does not
hold up. Every loop in it is bounded, and it sends only to 127.0.0.1.
"""
import http.client
import os
import re
import socket
import ssl
import statistics
import datetime
import json
import sys
import tempfile
import threading
import time

import benchlib

RUNS = 5
IDLE = 1000
TRICKLING = 100
LINES = 6
LINE_BYTES = 300 * 1000 * 1000
TIMEOUT = 5
SLOW_READERS = 16
KEY_HOLDERS = 16
BIG_FILE = 60 * 1000 * 1000
READ_RATE = 256 * 1024
MEASURED = 100
MAX_LOST = 5


class Emulator(benchlib.Emulator):
    def __init__(self, binary, state):
        super().__init__(state=state, binary=binary, preview=True)
        self.preview_port = int(self.preview_url.rsplit(":", 1)[1])
        self.files = os.path.join(state, "sites", "bench", "files")
        os.makedirs(self.files, exist_ok=True)
        with open(os.path.join(self.files, "index.html"), "w") as f:
            f.write("<h1>bench</h1>\n")
        self.context = ssl.create_default_context(cafile=self.ca)

    def peak_rss(self):
        with open(f"/proc/{self.process.pid}/status") as f:
            return int(re.search(r"VmHWM:\s+(\d+)", f.read()).group(1)) * 1024

    def tls_socket(self):
        raw = socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT)
        return self.context.wrap_socket(raw, server_hostname="ferncove.net")

    def listing(self):
        """Seconds for one listing on a new connection, TLS handshake
        included, or None when none came within TIMEOUT seconds."""
        started = time.perf_counter()
        try:
            connection = http.client.HTTPConnection("ferncove.net", timeout=TIMEOUT)
            connection.sock = self.tls_socket()
            connection.request("GET", "/api/list", headers={"Authorization": "Bearer " + self.key})
            answer = connection.getresponse()
            answer.read()
            connection.close()
        except OSError:
            return None
        if answer.status != 200:
            raise SystemExit(f"listing answered {answer.status}")
        return time.perf_counter() - started

    def preview(self):
        started = time.perf_counter()
        try:
            connection = http.client.HTTPConnection("127.0.0.1", self.preview_port, timeout=TIMEOUT)
            connection.request("GET", "/", headers={"Host": f"bench.localhost:{self.preview_port}"})
            answer = connection.getresponse()
            answer.read()
            connection.close()
        except OSError:
            return None
        if answer.status != 200:
            raise SystemExit(f"preview answered {answer.status}")
        return time.perf_counter() - started


class HeldConnections:
    """IDLE connections that send nothing and TRICKLING ones that send a
    byte every half second, to one port, until closed."""

    def __init__(self, port, trickle):
        HeldConnections.count = 0
        # Connected without waiting: a server that stops accepting leaves
        # the later ones in the kernel's queue, still held.
        self.sockets = [self.connect(port) for _ in range(IDLE)]
        self.trickling = [self.connect(port) for _ in range(TRICKLING)]
        self.trickle = trickle
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    count = 0

    @staticmethod
    def connect(port):
        # From 127.0.1.x, 200 from each address: the emulator bounds the
        # connections from one address, and the measured requests come
        # from 127.0.0.1.
        s = socket.socket()
        s.bind((f"127.0.1.{1 + HeldConnections.count // 200}", 0))
        HeldConnections.count += 1
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        return s

    def run(self):
        sent = 0
        while not self.done.wait(0.5) and sent < len(self.trickle):
            for s in self.trickling:
                try:
                    s.send(self.trickle[sent:sent + 1])
                except OSError:
                    pass
            sent += 1

    def close(self):
        self.done.set()
        self.thread.join()
        for s in self.sockets + self.trickling:
            s.close()


def send_long_line(connect):
    try:
        s = connect()
        block = b"a" * (1 << 20)
        s.sendall(b"GET /")
        for _ in range(LINE_BYTES // len(block)):
            s.sendall(block)
    except OSError:
        pass  # the server stopped reading, as it should


def latency_round(binary, work):
    """{request: (quiet seconds, loaded seconds)} on a fresh emulator."""
    # A TLS record header and then a ClientHello that never ends; a request
    # head that never ends.
    api_trickle = b"\x16\x03\x01\x02\x00" + b"\x01" * 200
    preview_trickle = b"GET / HTTP/1.1\r\n" + b"X" * 200
    emulator = Emulator(binary, os.path.join(work, f"state-{time.monotonic_ns()}"))
    measured = {}
    try:
        for name, request, port, trickle in (
                ("API listing", emulator.listing, emulator.port, api_trickle),
                ("preview page", emulator.preview, emulator.preview_port, preview_trickle)):
            request()  # first connection's set-up, not measured
            quiet = request()
            held = HeldConnections(port, trickle)
            try:
                time.sleep(1)  # some trickling done, every connection made
                loaded = request()
            finally:
                held.close()
            measured[name] = (quiet, loaded)
    finally:
        emulator.stop()
    return measured


def memory_figures(binary, work, idle):
    """Peak resident size with LINES long request lines sent to each
    server at once, beside IDLE idle connections to each when `idle`."""
    emulator = Emulator(binary, os.path.join(work, f"memory-state-{time.monotonic_ns()}"))
    try:
        at_start = emulator.peak_rss()
        held = [HeldConnections(emulator.port, b""), HeldConnections(emulator.preview_port, b"")] \
            if idle else []
        time.sleep(1)
        senders = [threading.Thread(target=send_long_line, args=(emulator.tls_socket,))
                   for _ in range(LINES)]
        senders += [threading.Thread(
            target=send_long_line,
            args=(lambda: socket.create_connection(("127.0.0.1", emulator.preview_port),
                                                   timeout=TIMEOUT),))
            for _ in range(LINES)]
        for t in senders:
            t.start()
        for t in senders:
            t.join()
        answering = emulator.listing()
        peak = emulator.peak_rss()
        for h in held:
            h.close()
        return {"rss_at_start": at_start, "peak_rss": peak, "listing_after": answering}
    finally:
        emulator.stop()


class SlowClients:
    """SLOW_READERS readers of the big file at READ_RATE, and KEY_HOLDERS
    uploads whose bodies come a byte every half second, until closed."""

    def __init__(self, emulator):
        self.emulator = emulator
        self.done = threading.Event()
        self.threads = [threading.Thread(target=self.read_slowly) for _ in range(SLOW_READERS)]
        self.threads += [threading.Thread(target=self.trickle_upload) for _ in range(KEY_HOLDERS)]
        for t in self.threads:
            t.start()

    def read_slowly(self):
        try:
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
            s.settimeout(TIMEOUT * 4)
            s.connect(("127.0.0.1", self.emulator.preview_port))
            s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: bench.localhost\r\n\r\n")
            piece = READ_RATE // 8
            while not self.done.wait(0.125):
                if not s.recv(piece):
                    break
            s.close()
        except OSError:
            pass

    def trickle_upload(self):
        try:
            s = self.emulator.tls_socket()
            s.settimeout(TIMEOUT * 4)
            s.sendall(("POST /api/upload HTTP/1.1\r\nHost: ferncove.net\r\n"
                       f"Authorization: Bearer {self.emulator.key}\r\n"
                       "Content-Type: multipart/form-data; boundary=b\r\n"
                       "Content-Length: 10000000\r\n\r\n--b\r\n").encode())
            while not self.done.wait(0.5):
                s.sendall(b"x")
            s.close()
        except OSError:
            pass

    def close(self):
        self.done.set()
        for t in self.threads:
            t.join()


def series(request):
    """MEASURED timings of `request`, None for each without an answer;
    cut short after MAX_LOST of those."""
    timings = []
    for _ in range(MEASURED):
        timings.append(request())
        if timings.count(None) >= MAX_LOST:
            break
    return timings


def summary(timings):
    answered = sorted(t for t in timings if t is not None)
    if not answered:
        return {"answered": 0, "asked": len(timings)}
    return {"answered": len(answered), "asked": len(timings),
            "median": statistics.median(answered),
            "p99": answered[min(len(answered) - 1, int(len(answered) * 0.99))],
            "max": answered[-1]}


def slow_clients_figures(binary, work):
    """Listings and preview pages, quiet and beside the slow clients."""
    emulator = Emulator(binary, os.path.join(work, f"slow-state-{time.monotonic_ns()}"))
    try:
        with open(os.path.join(emulator.files, "big.bin"), "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(BIG_FILE // len(block)):
                f.write(block)
            f.write(block[:BIG_FILE % len(block)])
        measured = {}
        for name, request in (("API listing", emulator.listing),
                              ("preview page", emulator.preview)):
            request()  # first connection's set-up, not measured
            measured[name] = {"quiet": series(request)}
        slow = SlowClients(emulator)
        try:
            time.sleep(2)  # every slow client connected and under way
            for name, request in (("API listing", emulator.listing),
                                  ("preview page", emulator.preview)):
                measured[name]["loaded"] = series(request)
        finally:
            slow.close()
        result = {}
        for name, runs in measured.items():
            quiet, loaded = summary(runs["quiet"]), summary(runs["loaded"])
            ratios = {f"loaded/quiet {k}": loaded[k] / quiet[k]
                      for k in ("median", "p99") if k in quiet and k in loaded}
            result[name] = {"quiet": quiet, "loaded": loaded, **ratios}
        return result
    finally:
        emulator.stop()


def main():
    if len(sys.argv) not in (3, 4):
        raise SystemExit(__doc__)
    output = sys.argv[1]
    builds = {"current": sys.argv[2]}
    if len(sys.argv) == 4:
        builds["baseline"] = sys.argv[3]
    load_before = list(os.getloadavg())
    started = time.monotonic()
    latency = {b: {} for b in builds}
    memory = {}
    with tempfile.TemporaryDirectory(prefix="ferncove-load-bench-") as work:
        for r in range(RUNS):
            names = list(builds) if r % 2 == 0 else list(builds)[::-1]
            for build in names:
                for request, (quiet, loaded) in latency_round(builds[build], work).items():
                    runs = latency[build].setdefault(request, {"quiet": [], "loaded": []})
                    runs["quiet"].append(quiet)
                    runs["loaded"].append(loaded)
        slow_clients = {}
        for build, binary in builds.items():
            slow_clients[build] = slow_clients_figures(binary, work)
        for build, binary in builds.items():
            memory[build] = {"lines alone": memory_figures(binary, work, idle=False),
                             "lines and idle connections": memory_figures(binary, work, idle=True)}
    result = {
        "measured": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "runs": RUNS, "timeout": TIMEOUT, "idle": IDLE, "trickling": TRICKLING, "lines": LINES,
        "line_bytes": LINE_BYTES, "load_before": load_before, "load_after": list(os.getloadavg()),
        "seconds": round(time.monotonic() - started), "latency": latency, "memory": memory,
        "slow_clients": slow_clients, "slow_readers": SLOW_READERS, "key_holders": KEY_HOLDERS,
        "big_file": BIG_FILE, "read_rate": READ_RATE, "measured_requests": MEASURED,
    }
    with open(output, "w") as f:
        json.dump(result, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
