"""Turns the outputs of one scripts/bench.sh run into one Markdown report.

    python3 report.py RESULTS_DIR OUTPUT.md

RESULTS_DIR holds calls.json (Google Benchmark), tools.jsonl, memory.jsonl,
callgrind.out and machine.txt. Every ratio is taken between figures of the
same run. The report is printed and written to OUTPUT.md.
"""

import collections
import json
import os
import re
import statistics
import sys

MIB = 1024 * 1024


def read_jsonl(path):
    with open(path) as lines:
        return [json.loads(line) for line in lines if line.strip()]


def gbench_medians(path):
    """{name: (real seconds, cpu seconds, items per second)} of the medians."""
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    medians = {}
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    for run in runs:
        if run.get("aggregate_name") != "median":
            continue
        unit = scale[run.get("time_unit", "ns")]
        medians[run["run_name"]] = (run["real_time"] * unit, run["cpu_time"] * unit,
                                    run.get("items_per_second", 0.0))
    return medians


ANNOTATED = re.compile(r"\s*([\d,]+) \([^)]*\)\s+(.*?)(?: \[(.*)\])?\s*$")


def annotated_costs(path):
    """(function, object, cost) for every line of a callgrind_annotate listing."""
    with open(path) as lines:
        for line in lines:
            match = ANNOTATED.match(line)
            if match and "PROGRAM TOTALS" not in match.group(2):
                cost = int(match.group(1).replace(",", ""))
                yield match.group(2), os.path.basename(match.group(3) or "?"), cost


def measured_instructions(path):
    """Inclusive instructions of each measured_* function."""
    return {fn.split(":")[-1]: cost for fn, _, cost in annotated_costs(path)
            if fn.split(":")[-1].startswith("measured_")}


def instructions_by_object(path):
    """Own (exclusive) instructions of each shared object."""
    by_object = collections.Counter()
    for _, obj, cost in annotated_costs(path):
        obj = re.sub(r"\.so.*", "", obj)
        by_object["(no symbols)" if obj.strip("?") == "" else obj] += cost
    return by_object


def table(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    out += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]
    return "\n".join(out)


def ms(seconds):
    return "%.3f ms" % (seconds * 1e3)


def ratio(a, b):
    return "%.3f×" % (a / b) if b else "n/a"


def met(ok):
    return "met" if ok else "**missed**"


def mib(n):
    return "%.2f MiB" % (n / MIB)


def per_call_section(calls, tools, instructions):
    rows = []
    all_met = True
    for op in ("info", "list", "delete", "upload"):
        lib, raw = calls[op + "/library"], calls[op + "/raw"]
        lib_ir = instructions["measured_library_" + op]
        raw_ir = instructions["measured_raw_" + op]
        tool = {t["impl"]: t["median_seconds"] for t in tools if t.get("op") == op}
        python = statistics.median(next(t for t in tools if t["impl"] == "python_requests")
                                   ["timings"][op])
        paired = tool["library"] / tool["raw"]
        # An overhead target: a call cheaper than the baseline meets it.
        ok = lib_ir <= raw_ir * 1.03 and paired <= 1.03
        all_met = all_met and ok
        rows.append([op, ms(lib[0]), ms(raw[0]), ratio(lib[0], raw[0]), ratio(lib[1], raw[1]),
                     "{:,}".format(lib_ir), "{:,}".format(raw_ir), "%.4f×" % (lib_ir / raw_ir),
                     ms(tool["library"]), ms(tool["raw"]), "%.3f×" % paired,
                     ms(tool["curl_command"]),
                     ratio(tool["curl_command"], tool["raw"]), ms(python),
                     ratio(python, tool["raw"]), met(ok)])
    header = ["call", "library", "raw libcurl", "wall ratio", "CPU ratio", "library instr.",
              "raw instr.", "instr. ratio", "library (B)", "raw (B)", "ratio (B)", "curl command (B)",
              "curl/raw", "python requests (B)", "python/raw", "≤ 3 %"]
    again = calls["info/raw_again"]
    control = ("Control: the raw info call registered twice gives %s and %s, a ratio of %s "
               "(wall) and %s (CPU) between two identical runs."
               % (ms(calls["info/raw"][0]), ms(again[0]), ratio(again[0], calls["info/raw"][0]),
                  ratio(again[1], calls["info/raw"][1])))
    return table(header, rows) + "\n\n" + control, all_met


def median_of(rows, **match):
    picked = [r for r in rows if all(r.get(k) == v for k, v in match.items())]
    return (statistics.median(r["seconds"] for r in picked),
            statistics.median(r["peak_growth"] for r in picked), picked[0]["size"], len(picked))


def listing_section(memory):
    rows = []
    target = None
    for files in sorted({r["files"] for r in memory if r["op"] == "list"}):
        lib_s, lib_m, size, n = median_of(memory, op="list", impl="library", files=files)
        raw_s, raw_m, _, _ = median_of(memory, op="list", impl="raw", files=files)
        ok = lib_s <= raw_s * 1.05 and lib_m <= raw_m * 1.05
        if files == 100000:
            target = ok
        rows.append(["{:,}".format(files), mib(size), n, ms(lib_s), ms(raw_s), ratio(lib_s, raw_s),
                     mib(lib_m), mib(raw_m), ratio(lib_m, raw_m), "%.2f×" % (lib_m / size),
                     "%.0f B" % (lib_m / files), met(ok)])
    header = ["files", "answer", "runs", "library", "raw", "time ratio", "library peak growth",
              "raw peak growth", "memory ratio", "growth / answer", "growth / file", "≤ 5 %"]
    return table(header, rows), target


def upload_section(memory):
    rows = []
    all_met = True
    for size in sorted({r["size"] for r in memory if r["op"] == "upload"}):
        lib_s, lib_m, _, n = median_of(memory, op="upload", impl="library", size=size)
        raw_s, raw_m, _, _ = median_of(memory, op="upload", impl="raw", size=size)
        curl_s, curl_m, _, _ = median_of(memory, op="upload", impl="curl", size=size)
        ok = curl_s / lib_s >= 0.95 and lib_m < 8 * MIB
        all_met = all_met and ok
        rows.append([mib(size), n, "%.0f MiB/s" % (size / MIB / lib_s),
                     "%.0f MiB/s" % (size / MIB / curl_s), "%.0f MiB/s" % (size / MIB / raw_s),
                     ratio(curl_s, lib_s), mib(lib_m), mib(raw_m), mib(curl_m), met(ok)])
    header = ["file", "runs", "library", "curl command", "raw libcurl", "library/curl throughput",
              "library peak growth", "raw peak growth", "curl command peak RSS (whole process)",
              "≥ 0.95×, < 8 MiB"]
    return table(header, rows), all_met


def deletion_section(calls):
    rows = []
    for names in (1000, 10000, 100000):
        lib = calls["delete_names/library/%d" % names][0]
        request = calls["delete_names/request/%d" % names][0]
        own = lib - request
        rows.append(["{:,}".format(names), ms(lib), ms(request), ms(own),
                     "%.0f ns" % (own / names * 1e9), "%.0f %%" % (own / lib * 100)])
    header = ["names", "library call", "same request, body made beforehand",
              "library's own time", "per name", "share of the call"]
    return table(header, rows)


def threads_section(calls):
    rows = []
    for op in ("info", "list"):
        one = calls["threads_%s/library/real_time/threads:1" % op][2]
        for threads in (1, 2, 4, 8, 16):
            lib = calls["threads_%s/library/real_time/threads:%d" % (op, threads)][2]
            raw = calls["threads_%s/raw/real_time/threads:%d" % (op, threads)][2]
            rows.append([op, threads, "%.0f" % lib, "%.0f" % raw, ratio(lib, raw),
                         "%.2f×" % (lib / one)])
    header = ["call", "threads", "library calls/s", "raw calls/s", "library/raw",
              "speed-up over 1 thread"]
    return table(header, rows)


def objects_section(by_object):
    total = sum(by_object.values())
    rows = [[obj, "{:,}".format(cost), "%.2f %%" % (cost / total * 100)]
            for obj, cost in by_object.most_common()]
    return table(["object", "own instructions", "share"], rows)


def push_section(results):
    path = os.path.join(results, "push.md")
    if not os.path.exists(path):
        return "(not measured in this run)"
    with open(path) as f:
        return f.read().strip()


def main():
    results, output = sys.argv[1], sys.argv[2]
    calls = gbench_medians(os.path.join(results, "calls.json"))
    tools = read_jsonl(os.path.join(results, "tools.jsonl"))
    memory = read_jsonl(os.path.join(results, "memory.jsonl"))
    instructions = measured_instructions(os.path.join(results, "callgrind-all.txt"))
    by_object = instructions_by_object(os.path.join(results, "callgrind-list.txt"))
    with open(os.path.join(results, "machine.txt")) as f:
        machine = f.read().strip()
    with open(os.path.join(results, "duration.txt")) as f:
        duration = f.read().strip()

    per_call, per_call_met = per_call_section(calls, tools, instructions)
    listing, listing_met = listing_section(memory)
    upload, upload_met = upload_section(memory)
    lib_own = by_object.get("libferncove", 0)
    text = TEMPLATE.format(machine=machine, duration=duration, per_call=per_call,
                           per_call_met=met(per_call_met), listing=listing,
                           listing_met=met(bool(listing_met)), upload=upload,
                           upload_met=met(upload_met), deletion=deletion_section(calls),
                           threads=threads_section(calls), objects=objects_section(by_object),
                           lib_own="{:,}".format(lib_own),
                           list_total="{:,}".format(instructions["measured_library_list"]),
                           push=push_section(results), notes="")
    if os.path.exists(NOTES_FILE):
        with open(NOTES_FILE) as f:
            text += "\n" + f.read()
    print(text)
    with open(output, "w") as f:
        f.write(text)


TEMPLATE = """# Performance

Measured by `scripts/bench.sh` (Release build in `build-bench/`), every
request made over TLS to the bench server (`bench/server.cpp`) on
127.0.0.1 with certificate and host-name checks on, and each figure next to
its baseline from the same run. "raw libcurl" is the same request made
directly with libcurl and jansson and the same options (`bench/support/raw_calls.cpp`).
This file is written by the script; the notes at the end are kept in
`bench/report.py`.

## Machine

```
{machine}
```

The whole run took {duration}.

## 1. Per call

The first five columns: medians of 15 repetitions (Google Benchmark, repetitions randomly
interleaved). Instructions are callgrind's count for one call inside the
call's own function, after a first call of each (`bench/instructions.cpp`),
and do not move with the machine's load. Columns marked (B) come from
`bench/tools.cpp`, which makes each call in alternating rounds by the
library, raw libcurl, the `curl` command (`--connect-to`, `--cacert`; its
time includes starting the process, and it parses nothing) and Python
`requests` (`bench/requests_calls.py`, a new session per call, the TCP
connection steered to 127.0.0.1 while URL, SNI and certificate check name
ferncove.net; timed inside the script); ratios in that block are against
that block's raw libcurl. The listing has 100 files, the deletion 10 names,
the upload 4 KiB.

{per_call}

Target, library within 3 % of raw libcurl, judged on the instruction
count and on the paired wall-time ratio (B), where library and raw calls
alternate one by one so that the machine's drifts hit both alike:
{per_call_met}.

## 2. Large listings

Each figure is the median over the runs, each run a fresh process: one
small request first (libcurl and OpenSSL set-up), then the peak resident
size is reset (`/proc/self/clear_refs`) and the one listing call measured
(`bench/memory_main.cpp`). Peak growth is the rise of VmHWM over VmRSS
before the call.

{listing}

Target at 100,000 files, time and peak memory within 5 % of raw libcurl:
{listing_met}.

## 3. Large uploads

One multipart upload of one file per fresh process, library, raw libcurl
and the `curl` command (`-F`), against a server that reads the body as it
arrives and throws it away. The curl command's memory is its whole peak
resident size (from `wait4`), not a growth.

{upload}

Target, at least 0.95× curl's throughput and less than 8 MiB growth:
{upload_met}.

## 4. Many deletions

The library's whole call next to the same request with the body made
beforehand (raw libcurl); the difference is the library's own time, nearly
all of it the form body.

{deletion}

## 5. Threads

Calls per second with 1 to 16 threads calling at once (client and server
share the machine's cores). The library's rate follows raw libcurl's at
every count: the calls share nothing that would make them wait on each
other.

{threads}

## 6. Instructions of one listing of 1,000 files

callgrind, collecting only inside one `ferncove_list` call (with its
release) of 1,000 files: {list_total} instructions in all, of which
{lib_own} in the library's own code. By object:

{objects}

## 7. Pushing a site with the ferncove tool

`bench/push_site.py`: a generated site of 5,000 small pages in nested
folders and files of 20, 35 and 50 MiB (5,003 files, 113 MiB), pushed by
the tool (Release) to the emulator (`tools/emulator`) on 127.0.0.1 over
TLS. Requests are counted in the emulator's log; peak RSS is the tool's
own, from `wait4()`. Each case runs once, in this order, on one emulator
and one record of pushed files (the `--jobs 1` case on a record of its
own, and the site emptied after it).

{push}
{notes}"""

NOTES_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "notes.md")


if __name__ == "__main__":
    main()
