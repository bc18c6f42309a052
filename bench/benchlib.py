"""What the benchmark drivers share: the generated sites, the emulator, the
sink and the wide-area relay as processes on 127.0.0.1, the ferncove tool
run and measured against any of them, interleaved rounds and their
summaries. Every server here listens on loopback only and every request is
made over TLS with the certificate and host name checked.
"""
import datetime
import os
import random
import re
import shutil
import statistics
import subprocess
import tempfile
import time

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


# -- Sites -------------------------------------------------------------------

def generate_site(root, pages=5000, media_mib=(20, 35, 50)):
    """The push benchmark's site: `pages` small pages (0.6 to 3 KB) in
    nested folders and one media file of each size in MiB, of random
    bytes."""
    for i in range(pages):
        folder = os.path.join(root, f"section{i % 10}", f"part{i % 7}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"page{i}.html"), "w") as f:
            f.write(f"<html><body><h1>page {i}</h1>" + "<p>text</p>" * (50 + i % 200) + "</body></html>\n")
    os.makedirs(os.path.join(root, "media"), exist_ok=True)
    for n, mib in enumerate(media_mib):
        name = f"video{mib}.bin" if len(set(media_mib)) == len(media_mib) else f"video{n}.bin"
        with open(os.path.join(root, "media", name), "wb") as f:
            for _ in range(mib):
                f.write(os.urandom(1 << 20))


def generate_docs_tree(root, files=1000, total_bytes=67_000_000, seed=1):
    """A documentation-like tree, the same for the same arguments: about
    `files` files in some 60 folders, mostly pages and their sources with a
    long tail of larger images and archives, `total_bytes` in all. The
    bytes are pseudo-random (not compressible), from `seed`."""
    chooser = random.Random(seed)
    kinds = [(".html", 0.55, 20_000), (".txt", 0.25, 8_000), (".png", 0.12, 60_000),
             (".js", 0.05, 30_000), (".zip", 0.03, 0)]
    names = []
    for i in range(files):
        pick = chooser.random()
        for suffix, share, typical in kinds:
            if pick < share or suffix == ".zip":
                break
            pick -= share
        folder = f"library/part{i % 12}/topic{i % 5}" if suffix != ".zip" else "archives"
        names.append((os.path.join(folder, f"doc{i}{suffix}"), typical))
    small = [(name, max(600, int(typical * chooser.lognormvariate(0, 0.8))))
             for name, typical in names if typical]
    archives = [name for name, typical in names if not typical]
    left = max(total_bytes - sum(size for _, size in small), len(archives))
    sizes = small + [(name, left // len(archives)) for name in archives]
    data = random.Random(seed + 1)
    for name, size in sizes:
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data.randbytes(size))


def small_file_path(root, i, count, folders=100):
    return os.path.join(root, f"folder{i * folders // count:03d}", f"file{i}.txt")


def generate_small(root, count, folders=100):
    """`count` files of a few bytes in `folders` folders."""
    for folder in range(folders):
        os.makedirs(os.path.join(root, f"folder{folder:03d}"), exist_ok=True)
    for i in range(count):
        with open(small_file_path(root, i, count, folders), "w") as f:
            f.write(f"file {i}\n")


def site_bytes(root):
    return sum(os.path.getsize(os.path.join(folder, name))
               for folder, _, names in os.walk(root) for name in names)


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


# -- Servers -----------------------------------------------------------------

def await_announce(path, pattern, what, tries=600):
    """The match of `pattern` in the file a server announces itself in."""
    for _ in range(tries):
        with open(path) as f:
            match = re.search(pattern, f.read(), re.M)
        if match:
            return match
        time.sleep(0.1)
    raise SystemExit(f"{what} did not start")


def stop_process(process):
    process.terminate()
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def cpu_seconds(pid):
    """The user and system time of a running process, from /proc/PID/stat."""
    with open(f"/proc/{pid}/stat") as f:
        # The command name, in parentheses, may hold spaces: split after it.
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


class Emulator:
    """ferncove-emulator on 127.0.0.1 with the site "bench" (unless told
    not to add one): its address, CA file and key, and counts from its log.
    `build` is the folder the emulator is built in (as build-bench/ferncove)
    or `binary` names the emulator itself; `preview` also opens the preview
    port (self.preview_url is its URL)."""

    def __init__(self, build=None, state=None, binary=None, preview=False, add_site=True):
        self.binary = binary or os.path.join(build, "tools/emulator/ferncove-emulator")
        self.state = state
        self.preview_wanted = preview
        os.makedirs(state)
        self.log_path = os.path.join(state, "emulator.log")
        self.starts = 0
        self.start(["--add-site", "bench"] if add_site else [])
        with open(os.path.join(state, "keys", "bench.key")) as f:
            self.key = f.read().strip()

    def start(self, extra=()):
        self.starts += 1
        announce = os.path.join(self.state, f"announce-{self.starts}")
        arguments = [self.binary, "--state", self.state, "--port", "0", *extra]
        if self.preview_wanted:
            arguments += ["--preview-port", "0"]
        with open(announce, "w") as out, open(self.log_path, "a") as log:
            self.process = subprocess.Popen(arguments, stdout=out, stderr=log)
        match = await_announce(announce, r"^listening (\S+) ca=(\S+)", "the emulator")
        self.address, self.ca = match.group(1), match.group(2)
        self.port = int(self.address.rsplit(":", 1)[1])
        self.preview_url = None
        if self.preview_wanted:
            self.preview_url = await_announce(announce, r"^preview (\S+)", "the preview").group(1)

    def restart(self):
        """Stops and starts it again on the same state (at a new port)."""
        self.stop()
        self.start()
        return self

    def requests(self):
        counts = {"upload": 0, "list": 0, "delete": 0}
        with open(self.log_path) as f:
            for line in f:
                # Each line starts with its time, then a space.
                match = re.match(r"\S+ (?:GET|POST) /api/(upload|list|delete) ", line)
                if match:
                    counts[match.group(1)] += 1
        return counts

    def cpu(self):
        return cpu_seconds(self.process.pid)

    def clear_site(self):
        files = os.path.join(self.state, "sites", "bench", "files")
        shutil.rmtree(files)
        os.makedirs(files)

    def stop(self):
        stop_process(self.process)


# OpenSSL's short names of the key exchange groups, as the relay names them.
OPENSSL_GROUPS = {"x25519": "X25519", "prime256v1": "P-256", "secp384r1": "P-384",
                  "secp521r1": "P-521", "x448": "X448"}


class Sink:
    """ferncove_push_sink: reads each request and drops it. With `record`,
    writes the parts of each upload there (the plan push_client sends)."""

    def __init__(self, bench, folder, record=None):
        os.makedirs(folder)
        self.announce_path = os.path.join(folder, "announce")
        with open(self.announce_path, "w") as out:
            self.process = subprocess.Popen(
                [os.path.join(bench, "ferncove_push_sink"), folder] +
                (["--record", record] if record else []), stdout=out)
        match = await_announce(self.announce_path, r"^listening (\S+) ca=(\S+)", "the sink")
        self.address, self.ca = match.group(1), match.group(2)
        self.key = "any key"

    def connections(self):
        """[(group, resumed)] of every connection ended so far."""
        with open(self.announce_path) as f:
            return [(OPENSSL_GROUPS.get(m.group(1), m.group(1)), m.group(2) == "1")
                    for m in re.finditer(r"^connection group=(\S+) resumed=(\d)", f.read(), re.M)]

    def cpu(self):
        return cpu_seconds(self.process.pid)

    def stop(self):
        stop_process(self.process)


class Relay:
    """ferncove_wan_relay in front of a server (anything with .address, .ca
    and .key): a long link on loopback. Stands for the server itself, so
    that the tool and the client reach the server through it."""

    def __init__(self, bench, server, folder, delay_ms=40, mbit=20, window_kib=1024, queue_ms=50):
        os.makedirs(folder)
        self.server = server
        self.delay_ms, self.mbit = delay_ms, mbit
        self.ca, self.key = server.ca, server.key
        self.announce_path = os.path.join(folder, "announce")
        port = server.address.rsplit(":", 1)[1]
        with open(self.announce_path, "w") as out:
            self.process = subprocess.Popen(
                [os.path.join(bench, "ferncove_wan_relay"), port, "--delay-ms", str(delay_ms),
                 "--mbit", str(mbit), "--window-kib", str(window_kib), "--queue-ms", str(queue_ms)],
                stdout=out)
        self.address = await_announce(self.announce_path, r"^listening (\S+)", "the relay").group(1)

    @property
    def round_trip(self):
        return 2 * self.delay_ms / 1000

    @property
    def bytes_per_second(self):
        return self.mbit * 1e6 / 8

    def requests(self):
        return self.server.requests() if hasattr(self.server, "requests") else {}

    def cpu(self):
        return self.server.cpu()

    def ended(self):
        """[(up bytes, down bytes, group)] of every connection so far, once
        each has ended (waiting at most a few seconds for that)."""
        for _ in range(200):
            with open(self.announce_path) as f:
                text = f.read()
            lines = re.findall(r"^ended \d+ up=(\d+) down=(\d+) group=(\S+)", text, re.M)
            if len(lines) >= len(re.findall(r"^accepted ", text, re.M)):
                break
            time.sleep(0.05)
        return [(int(up), int(down), group) for up, down, group in lines]

    def stop(self):
        stop_process(self.process)


# -- Runs --------------------------------------------------------------------

class Workspace:
    """A driver's build of the tool and its scratch folder, with a fresh
    subfolder for each run that needs one."""

    def __init__(self, bench, work):
        self.bench = bench
        self.build = os.path.join(bench, "ferncove")
        self.work = work
        self.serial = 0

    def fresh(self, prefix):
        self.serial += 1
        return os.path.join(self.work, f"{prefix}-{self.serial}")


def tool_env(build, server, xdg):
    """The environment for the tool against `server`, with the steering
    preload of the build (which routes the tool's transfers)."""
    return dict(os.environ, FERNCOVE_API_KEY=server.key, FERNCOVE_CONNECT_TO=server.address,
                FERNCOVE_CAINFO=server.ca, XDG_STATE_HOME=xdg,
                LD_PRELOAD=os.path.join(build, "tools/steer/libferncove-steer.so"))


def run_command(command, env, check=True):
    """Runs one command to its end. Its output goes to files: a pipe nobody
    reads while waiting would stall a long listing. Gives (exit code, wall
    seconds, resource use from wait4, stdout, stderr)."""
    started = time.monotonic()
    with tempfile.TemporaryFile() as out_file, tempfile.TemporaryFile() as err_file:
        process = subprocess.Popen(command, env=env, stdout=out_file, stderr=err_file)
        # wait4 gives the child's own resource use, its peak RSS among it.
        _, status, usage = os.wait4(process.pid, 0)
        wall = time.monotonic() - started
        out_file.seek(0)
        err_file.seek(0)
        out = out_file.read().decode(errors="replace").strip()
        err = err_file.read().decode(errors="replace").strip()
    code = os.waitstatus_to_exitcode(status)
    if check and code != 0:
        raise SystemExit(f"{' '.join(command)} failed ({code}): {err[-2000:]}")
    return code, wall, usage, out, err


def timed(command, env):
    """(wall seconds, CPU seconds of the child) of one run, which must succeed."""
    _, wall, usage, _, _ = run_command(command, env)
    return wall, usage.ru_utime + usage.ru_stime


def run_measured(build, server, xdg, folder, *extra, command="push", tool=None):
    """One run of the tool (`tool`, else the build's) against `server`:
    wall time, its CPU (user, system), peak RSS, the server's CPU and the
    requests it logged meanwhile, and what the tool printed."""
    tool = tool or os.path.join(build, "tools/cli/ferncove")
    requests_before = server.requests() if hasattr(server, "requests") else {}
    server_before = server.cpu() if hasattr(server, "cpu") else 0.0
    arguments = [command, folder, *extra] if folder else [command, *extra]
    _, wall, usage, out, _ = run_command([tool, *arguments], tool_env(build, server, xdg))
    server_cpu = (server.cpu() if hasattr(server, "cpu") else 0.0) - server_before
    after = server.requests() if hasattr(server, "requests") else {}
    if command == "list":
        out = f"{len(out.splitlines())} paths listed"
    return {"wall": wall, "cpu": usage.ru_utime + usage.ru_stime, "user": usage.ru_utime,
            "sys": usage.ru_stime, "rss_kib": usage.ru_maxrss, "emulator_cpu": server_cpu,
            "requests": {k: after[k] - requests_before.get(k, 0) for k in after},
            "summary": out}


def interleaved(order, rounds, record):
    """Runs each (name, run) of `order` once per round, each round starting
    one case further on so that no case always follows the same other, and
    gives what each run returns to record(name, result)."""
    for r in range(rounds):
        shift = r % len(order)
        for name, run in order[shift:] + order[:shift]:
            record(name, run())


def min_median(values):
    return {"min": min(values), "median": statistics.median(values)}


def summary(values):
    return f"{min(values):.2f} / {statistics.median(values):.2f}"


def now_utc():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")


def load_average():
    return list(os.getloadavg())
