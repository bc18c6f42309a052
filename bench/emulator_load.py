#!/usr/bin/env python3
"""The emulator under hostile load, on loopback: how long a listing (API,
over TLS with the certificate checked) and a preview page take while 1,000
connections send nothing and 100 trickle a byte every half second, against
the same requests with no such connections, in interleaved runs; and the
emulator's peak resident size under 1,000 idle connections and six 300 MB
request lines at once, to each server.

Usage: emulator_load.py [BUILD_DIR] [OUTPUT.md]
  BUILD_DIR  where the emulator is built (default: build/ beside this folder)
  OUTPUT.md  where the markdown section goes (default: printed only)
Run by hand, not in CI: it takes about a minute. Every loop in it is
bounded, and it sends only to 127.0.0.1.
"""
import http.client
import os
import re
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

RUNS = 5
IDLE = 1000
TRICKLING = 100
LINES = 6
LINE_BYTES = 300 * 1000 * 1000


class Emulator:
    def __init__(self, build, state):
        os.makedirs(state)
        self.announce = open(os.path.join(state, "announce"), "w+")
        self.log = open(os.path.join(state, "emulator.log"), "w")
        self.process = subprocess.Popen(
            [os.path.join(build, "tools/emulator/ferncove-emulator"), "--state", state, "--port",
             "0", "--preview-port", "0", "--add-site", "bench"],
            stdout=self.announce, stderr=self.log)
        for _ in range(300):
            self.announce.seek(0)
            text = self.announce.read()
            listening = re.search(r"^listening 127\.0\.0\.1:(\d+) ca=(\S+)", text, re.M)
            preview = re.search(r"^preview http://127\.0\.0\.1:(\d+)", text, re.M)
            if listening and preview:
                self.port, self.ca = int(listening.group(1)), listening.group(2)
                self.preview_port = int(preview.group(1))
                break
            time.sleep(0.1)
        else:
            raise SystemExit("the emulator did not start")
        with open(os.path.join(state, "keys", "bench.key")) as f:
            self.key = f.read().strip()
        os.makedirs(os.path.join(state, "sites", "bench", "files"), exist_ok=True)
        with open(os.path.join(state, "sites", "bench", "files", "index.html"), "w") as f:
            f.write("<h1>bench</h1>\n")
        self.context = ssl.create_default_context(cafile=self.ca)

    def peak_rss(self):
        with open(f"/proc/{self.process.pid}/status") as f:
            return int(re.search(r"VmHWM:\s+(\d+)", f.read()).group(1)) * 1024

    def tls_socket(self):
        raw = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        return self.context.wrap_socket(raw, server_hostname="ferncove.net")

    def listing(self):
        """Seconds for one listing on a new connection, TLS handshake included."""
        started = time.perf_counter()
        connection = http.client.HTTPConnection("ferncove.net", timeout=30)
        connection.sock = self.tls_socket()
        connection.request("GET", "/api/list", headers={"Authorization": "Bearer " + self.key})
        answer = connection.getresponse()
        answer.read()
        connection.close()
        if answer.status != 200:
            raise SystemExit(f"listing answered {answer.status}")
        return time.perf_counter() - started

    def preview(self):
        started = time.perf_counter()
        connection = http.client.HTTPConnection("127.0.0.1", self.preview_port, timeout=30)
        connection.request("GET", "/", headers={"Host": f"bench.localhost:{self.preview_port}"})
        answer = connection.getresponse()
        answer.read()
        connection.close()
        if answer.status != 200:
            raise SystemExit(f"preview answered {answer.status}")
        return time.perf_counter() - started

    def stop(self):
        self.process.terminate()
        self.process.wait()


class HeldConnections:
    """IDLE connections that send nothing and TRICKLING ones that send a
    byte every half second, to one port, until closed."""

    def __init__(self, port, trickle):
        self.sockets = [socket.create_connection(("127.0.0.1", port)) for _ in range(IDLE)]
        self.trickling = [socket.create_connection(("127.0.0.1", port)) for _ in range(TRICKLING)]
        self.trickle = trickle
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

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


def latency_rows(emulator):
    # A TLS record header and then a ClientHello that never ends; a request
    # head that never ends.
    api_trickle = b"\x16\x03\x01\x02\x00" + b"\x01" * 200
    preview_trickle = b"GET / HTTP/1.1\r\n" + b"X" * 200
    measured = {}
    for name, request, port, trickle in (
            ("API listing", emulator.listing, emulator.port, api_trickle),
            ("preview page", emulator.preview, emulator.preview_port, preview_trickle)):
        quiet, loaded = [], []
        request()  # first connection's set-up, not measured
        for _ in range(RUNS):
            quiet.append(request())
            held = HeldConnections(port, trickle)
            try:
                time.sleep(1)  # some trickling done, every connection accepted
                loaded.append(request())
            finally:
                held.close()
            time.sleep(1)  # the closed connections are gone from the emulator
        measured[name] = (quiet, loaded)
    return measured


def memory_figures(build, work):
    emulator = Emulator(build, os.path.join(work, "memory-state"))
    try:
        at_start = emulator.peak_rss()
        held = [HeldConnections(emulator.port, b""), HeldConnections(emulator.preview_port, b"")]
        senders = [threading.Thread(target=send_long_line, args=(emulator.tls_socket,))
                   for _ in range(LINES)]
        senders += [threading.Thread(
            target=send_long_line,
            args=(lambda: socket.create_connection(("127.0.0.1", emulator.preview_port)),))
            for _ in range(LINES)]
        for t in senders:
            t.start()
        for t in senders:
            t.join()
        answering = emulator.listing()
        for h in held:
            h.close()
        return at_start, emulator.peak_rss(), answering
    finally:
        emulator.stop()


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build")
    output = sys.argv[2] if len(sys.argv) > 2 else None
    load_start = " ".join(f"{x:.2f}" for x in os.getloadavg())
    with tempfile.TemporaryDirectory(prefix="ferncove-load-bench-") as work:
        emulator = Emulator(build, os.path.join(work, "state"))
        try:
            measured = latency_rows(emulator)
        finally:
            emulator.stop()
        at_start, peak, answering = memory_figures(build, work)
    load_end = " ".join(f"{x:.2f}" for x in os.getloadavg())

    def ms(x):
        return f"{x * 1000:.1f} ms"

    lines = [
        "| request | quiet min | quiet median | loaded min | loaded median | loaded/quiet (medians) "
        "| loaded max | within 1 s |",
        "| --- | ---: | ---: | ---: | ---: | ---: | ---: | --- |"]
    for name, (quiet, loaded) in measured.items():
        lines.append(
            f"| {name} | {ms(min(quiet))} | {ms(statistics.median(quiet))} | {ms(min(loaded))} "
            f"| {ms(statistics.median(loaded))} "
            f"| {statistics.median(loaded) / statistics.median(quiet):.2f}x | {ms(max(loaded))} "
            f"| {'met' if max(loaded) < 1 else '**missed**'} |")
    text = "\n".join(lines) + f"""

Peak resident size under {IDLE} idle connections to each server and
{LINES} request lines of {LINE_BYTES // 1000000} MB sent at once to each
(TLS to the API, plain to the preview): {peak / 1048576:.1f} MiB (at start
{at_start / 1048576:.1f} MiB; goal below 64 MiB:
{'met' if peak < 64 * 1048576 else '**missed**'}); a listing right after took
{ms(answering)}.

{RUNS} interleaved runs of each (quiet, then loaded); load average
{load_start} at start, {load_end} at the end.
"""
    print(text)
    if output:
        with open(output, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
