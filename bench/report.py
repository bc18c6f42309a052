"""Writes docs/performance.md from the measured data in a results folder.

    python3 report.py RESULTS_DIR OUTPUT.md

RESULTS_DIR (bench/results/, written by scripts/bench.sh) holds
machine.txt, calls_run.json, calls.json (Google Benchmark), tools.jsonl,
memory.jsonl and the callgrind listings (sections 1 to 6), push.json
(bench/push_site.py), delete_scale.json (bench/push_delete_scale.py),
emulator_load.json (bench/emulator_load.py), push_bound.json
(bench/push_bound.py), emulator_costs.json (bench/emulator_costs.py),
push_watch.json (bench/push_watch.py), push_fresh.json
(bench/push_fresh.py), listing_scale.json (bench/listing_scale.py) and
push_wan.json (bench/push_wan.py).
Every ratio is taken between figures of the same run. A section whose data
is missing says so. The report is printed and written to OUTPUT.md.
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


def load_json(results, name):
    path = os.path.join(results, name)
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def loads(data):
    def three(values):
        return " ".join("%.2f" % v for v in values)
    return "load average %s when it began, %s at its end" % (three(data["load_before"]),
                                                              three(data["load_after"]))


def seconds(x, digits=2):
    return "%.*f s" % (digits, x)


def missing(name):
    return "(not measured: no %s among the results)" % name


def push_section(results):
    data = load_json(results, "push.json")
    if data is None:
        return missing("push.json")
    cases = {c["name"]: c for c in data["cases"]}
    rows = []
    for c in data["cases"]:
        q = c["requests"]
        rows.append([c["name"], c["runs"], seconds(c["wall"]), seconds(c["cpu"]), q["upload"],
                     q["list"], q["delete"], "%.1f MiB" % (c["rss_kib"] / 1024), c["summary"]])
    first = cases["first push, default (--jobs 4)"]
    jobs1 = cases["first push, --jobs 1"]
    unchanged = cases["push, nothing changed"]
    changed = cases["one file changed"]
    deleting = cases["push --delete, nothing to delete"]
    speedup = jobs1["wall"] / first["wall"]
    fraction = unchanged["wall"] / first["wall"]
    goals = [
        ["default first push at least 2.5× as fast as `--jobs 1`", "%.2f×" % speedup,
         met(speedup >= 2.5)],
        ["unchanged push: no upload, at most 0.1 of the first push's time",
         "%d uploads, %.3f" % (unchanged["requests"]["upload"], fraction),
         met(unchanged["requests"]["upload"] == 0 and fraction <= 0.1)],
        ["one changed file: exactly one upload request", str(changed["requests"]["upload"]),
         met(changed["requests"]["upload"] == 1)],
        ["`push --delete` with nothing to delete: no delete request",
         str(deleting["requests"]["delete"]), met(deleting["requests"]["delete"] == 0)],
    ]
    return ("Measured %s, %s.\n\n" % (data["measured"], loads(data)) +
            table(["case", "runs", "wall time", "CPU time", "upload requests", "list requests",
                   "delete requests", "peak RSS", "summary"], rows) + "\n\n" +
            table(["goal", "measured", ""], goals))


def delete_scale_section(results):
    data = load_json(results, "delete_scale.json")
    if data is None:
        return missing("delete_scale.json")
    rows = []
    for name, r in (("first push of %s files" % "{:,}".format(data["files"]), data["first"]),
                    ("`push --delete` of %s paths" % "{:,}".format(data["removed"]), data["delete"])):
        q = r["requests"]
        rows.append([name, seconds(r["wall"], 1), "%.1f s + %.1f s" % (r["user"], r["sys"]),
                     seconds(r["emulator_cpu"], 1), q["upload"], q["list"], q["delete"],
                     "%.1f MiB" % (r["rss_kib"] / 1024), r["summary"]])
    return ("Measured %s, %s, one run of each.\n\n" % (data["measured"], loads(data)) +
            table(["case", "wall time", "tool CPU (user + sys)", "emulator CPU", "upload requests",
                   "list requests", "delete requests", "tool peak RSS", "summary"], rows))


def answered(values):
    """min / median / max in ms of the answered ones, and how many went unanswered."""
    got = [v for v in values if v is not None]
    lost = len(values) - len(got)
    if not got:
        return ["none answered"] * 3, lost
    return [ms1(min(got)), ms1(statistics.median(got)), ms1(max(got))], lost


def ms1(x):
    return "%.1f ms" % (x * 1e3)


EMULATOR_BUILDS = {"current": "this tree's emulator",
                   "baseline": "baseline: request heads read by the HTTP library's own threads"}


def emulator_load_section(results):
    data = load_json(results, "emulator_load.json")
    if data is None:
        return missing("emulator_load.json")
    rows = []
    for build, requests in data["latency"].items():
        for request, runs in requests.items():
            quiet, quiet_lost = answered(runs["quiet"])
            loaded, loaded_lost = answered(runs["loaded"])
            q = [v for v in runs["quiet"] if v is not None]
            l = [v for v in runs["loaded"] if v is not None]
            ratio_text = ("%.2f×" % (statistics.median(l) / statistics.median(q))
                          if q and l else "n/a")
            within = loaded_lost == 0 and max(l) < 1
            rows.append([EMULATOR_BUILDS.get(build, build), request, quiet[0], quiet[1],
                         loaded[0], loaded[1], loaded[2], ratio_text,
                         "%d of %d" % (loaded_lost, len(runs["loaded"])),
                         met(within) if build == "current" else ("yes" if within else "no")])
    memory_rows = []
    for build, cases in data["memory"].items():
        for case, m in cases.items():
            after = ms1(m["listing_after"]) if m["listing_after"] is not None else \
                "no answer within %d s" % data["timeout"]
            ok = m["peak_rss"] < 64 * MIB
            memory_rows.append([EMULATOR_BUILDS.get(build, build), case, mib(m["rss_at_start"]),
                                mib(m["peak_rss"]), after,
                                met(ok) if build == "current" else ("yes" if ok else "no")])
    return ("Measured %s, %s; %d rounds.\n\n" % (data["measured"], loads(data), data["runs"]) +
            table(["emulator", "request", "quiet min", "quiet median", "loaded min",
                   "loaded median", "loaded max", "loaded/quiet (medians)",
                   "loaded: no answer within %d s" % data["timeout"], "all within 1 s"], rows) +
            "\n\n" +
            table(["emulator", "%d request lines of %d MB to each server" %
                   (data["lines"], data["line_bytes"] // 1000000), "at start", "peak",
                   "a listing right after", "below 64 MiB"], memory_rows) +
            slow_clients_table(data))


def slow_clients_table(data):
    """The requests timed beside slow readers and trickled uploads, when measured."""
    if "slow_clients" not in data:
        return ""
    rows = []
    for build, requests in data["slow_clients"].items():
        for request, m in requests.items():
            def figures(side):
                got = m[side]
                if not got["answered"]:
                    return ["none answered", "none answered"]
                return [ms1(got["median"]), ms1(got["p99"])]
            loaded = m["loaded"]
            within = loaded["answered"] == loaded["asked"] and loaded.get("max", 99) < 1
            ratio = ("%.2f× / %.2f×" % (m["loaded/quiet median"], m["loaded/quiet p99"])
                     if "loaded/quiet median" in m else "n/a")
            rows.append([EMULATOR_BUILDS.get(build, build), request] + figures("quiet") +
                        figures("loaded") + [ratio, "%d of %d" % (loaded["asked"] -
                                                                  loaded["answered"],
                                                                  loaded["asked"]),
                                             met(within) if build == "current" else
                                             ("yes" if within else "no")])
    return ("\n\n%d requests of each kind, then the same beside %d readers of a %d MB file at "
            "%d KiB/s and %d key holders trickling upload bodies:\n\n" %
            (data["measured_requests"], data["slow_readers"], data["big_file"] // 1000000,
             data["read_rate"] // 1024, data["key_holders"]) +
            table(["emulator", "request", "quiet median", "quiet p99", "loaded median",
                   "loaded p99", "loaded/quiet (median / p99)",
                   "loaded: no answer within %d s" % data["timeout"], "all within 1 s"], rows))


def push_bound_section(results):
    data = load_json(results, "push_bound.json")
    if data is None:
        return missing("push_bound.json")
    cases = data["cases"]

    def fig(name, f):
        return f(cases[name]["wall"])

    rows = [[name, len(c["wall"]), seconds(min(c["wall"])), seconds(statistics.median(c["wall"])),
             seconds(statistics.median(c["cpu"]))] for name, c in cases.items()]
    goals = []

    def goal(text, a, b, limit, faster=False):
        lo = fig(a, min) / fig(b, min)
        mid = fig(a, statistics.median) / fig(b, statistics.median)
        if faster:
            lo, mid = 1 / lo, 1 / mid
            ok = mid >= limit
        else:
            ok = mid <= limit
        goals.append([text, "%.2f×" % lo, "%.2f×" % mid, met(ok)])

    goal("default push (`--jobs 4`) to the emulator within 2× the client to the sink",
         "push, default (--jobs 4) -> emulator", "client (4 at a time) -> sink", 2)
    goal("first push of 50,000 small files at most 10.5× that of 5,000",
         "first push of 50,000 small files", "first push of 5,000 small files", 10.5)
    goal("unchanged push of 50,000 files within 1.5× the bare listing",
         "unchanged push of 50,000 small files", "ferncove list of the 50,000 files", 1.5)
    goal("default push at least 2.5× as fast as `--jobs 1`",
         "push, default (--jobs 4) -> emulator", "push --jobs 1 -> emulator", 2.5, faster=True)
    where = []
    for text, a, b in (("push to the emulator / the client to the emulator",
                        "push, default (--jobs 4) -> emulator", "client (4 at a time) -> emulator"),
                       ("the client to the emulator / the client to the sink",
                        "client (4 at a time) -> emulator", "client (4 at a time) -> sink"),
                       ("push to the sink / the client to the sink",
                        "push, default (--jobs 4) -> sink", "client (4 at a time) -> sink")):
        where.append([text, "%.2f×" % (fig(a, min) / fig(b, min)),
                      "%.2f×" % (fig(a, statistics.median) / fig(b, statistics.median))])
    plan = data["checks"]["plan"]
    checks = ", ".join("%s: %d" % (k, v) for k, v in data["checks"].items() if k != "plan")
    bodies = (", %s of request bodies" % mib(plan["body_bytes"])) if "body_bytes" in plan else ""
    return ("Measured %s, %s; %d rounds, %d s in all. The plan: %d requests, %s files, %s%s "
            "(%s).\n\n" % (data["measured"], loads(data), data["runs"], data["seconds"],
                           plan["requests"], "{:,}".format(plan["files"]), mib(plan["bytes"]),
                           bodies, checks) +
            table(["case", "runs", "wall min", "wall median", "CPU median"], rows) + "\n\n" +
            table(["goal", "ratio of mins", "ratio of medians", "(judged on medians)"], goals) +
            "\n\nWhere the time goes, ratios of the same run:\n\n" +
            table(["", "ratio of mins", "ratio of medians"], where))


def emulator_costs_section(results):
    data = load_json(results, "emulator_costs.json")
    if data is None:
        return missing("emulator_costs.json")
    r = data["builds"][0]

    def both(values, scale=1.0, digits=2):
        return "%.*f / %.*f" % (digits, min(values) * scale, digits,
                                statistics.median(values) * scale)

    row = [both(r["one"], 1e3), both(r["many"], 1e3), both(r["delete_ratio"]), both(r["first"]),
           both(r["full"]), both(r["full_ratio"]),
           "%.2f / %.2f" % (statistics.median(r["first_cpu"]), statistics.median(r["full_cpu"]))]
    header = ["delete 1 path (ms)", "delete %d paths (ms)" % data["many"],
              "%d / 1" % data["many"], "first push of %s (s)" % "{:,}".format(data["small_files"]),
              "`push --full` (s)", "`--full` / first", "emulator CPU, first / `--full` (s, median)"]
    goals = [["deleting %d paths at most 2× deleting one" % data["many"],
              "%.2f×" % statistics.median(r["delete_ratio"]),
              met(statistics.median(r["delete_ratio"]) <= 2)],
             ["`push --full` (every file replaced) within 1.2× a first push (every file created)",
              "%.2f×" % statistics.median(r["full_ratio"]),
              met(statistics.median(r["full_ratio"]) <= 1.2)]]
    return ("Measured %s, %s; %d rounds, min / median.\n\n" % (data["measured"], loads(data),
                                                               data["rounds"]) +
            table(header, [row]) + "\n\n" + table(["goal", "median", ""], goals))


def watch_section(results):
    data = load_json(results, "push_watch.json")
    if data is None:
        return missing("push_watch.json")
    latency, burst, rss = data["latency_s"], data["burst"], data["rss_kib"]
    rows = [["a saved file served by the preview (median of %d, settle included)" % latency["runs"],
             "%s (90th percentile %s, worst %s)" % (ms1(latency["median"]), ms1(latency["p90"]),
                                                    ms1(latency["worst"])),
             "at most 500 ms", met(latency["median"] <= 0.5)],
            ["%d files written within %.2f s" % (burst["files"], burst["written_in_s"]),
             "%d upload requests in %d round(s)" % (burst["upload_requests"], burst["rounds"]),
             "at most 5 upload requests", met(burst["upload_requests"] <= 5)],
            ["idle over 10 s", "%.1f ms of CPU" % data["idle_cpu_ms_over_10_s"], "below 10 ms",
             met(data["idle_cpu_ms_over_10_s"] < 10)],
            ["RSS after 1,000 rounds against after 10",
             "%d KiB against %d KiB (%+d KiB)" % (rss["after_1000_rounds"], rss["after_10_rounds"],
                                                  rss["growth"]),
             "within 1 MiB", met(abs(rss["growth"]) <= 1024)]]
    return ("Measured %s, load average %s when it began; settle time %d ms.\n\n" %
            (data["date"], " ".join("%.2f" % x for x in data["load_before"]), data["settle_ms"]) +
            table(["case", "measured", "goal", ""], rows))


def site_truth_section(results):
    data = load_json(results, "push_fresh.json")
    if data is None:
        return missing("push_fresh.json")
    fresh, large, d = data["fresh_machine"], data["large_site"], data["digests"]

    def row(name, c):
        q = c["requests"]
        return [name, c.get("runs", 1), seconds(c["wall"], 3), seconds(c["cpu"], 3), q["upload"],
                q["list"], "%.1f MiB" % (c["rss_kib"] / 1024), c["summary"]]

    rows = [row("%s files (%.1f MiB): first push, empty site" % ("{:,}".format(fresh["files"]),
                                                                 fresh["bytes"] / MIB),
                fresh["first"]),
            row("the same, unchanged, from a fresh state folder each time", fresh["fresh"]),
            row("%s files: first push" % "{:,}".format(large["files"]), large["first"]),
            row("the same, unchanged, with the record", large["unchanged"]),
            row("`ferncove list` of the same site", large["listing"])]
    goals = [
        ["a fresh machine's unchanged push: no upload, at most 0.6 of the first push's time",
         "%d uploads, %.3f" % (fresh["fresh"]["uploads"], fresh["ratio"]),
         met(fresh["fresh"]["uploads"] == 0 and fresh["ratio"] <= 0.6)],
        ["an unchanged push of %s files with the record: within 1.5× the bare listing"
         % "{:,}".format(large["files"]), "%.2f×" % large["ratio"],
         met(large["unchanged"]["uploads"] == 0 and large["ratio"] <= 1.5)],
    ]
    digests = table(["digest of %d MiB" % d["mib"], "time", "against SHA-1 alone"],
                    [["SHA-1 (the record's and the listing's)", seconds(d["sha1_s"], 3), "1.00×"],
                     ["SHA-256 (the record's before)", seconds(d["sha256_s"], 3),
                      "%.2f×" % d["sha256_over_sha1"]],
                     ["both from the same bytes", seconds(d["both_s"], 3),
                      "%.2f×" % d["both_over_sha1"]]])
    return ("Measured %s, %s.\n\n" % (data["measured"], loads(data)) +
            table(["case", "runs", "wall time", "CPU time", "upload requests", "list requests",
                   "peak RSS", "summary"], rows) + "\n\n" +
            table(["goal", "measured", ""], goals) + "\n\n" + digests)


def listing_scale_section(results):
    data = load_json(results, "listing_scale.json")
    if data is None:
        return missing("listing_scale.json")
    builds = list(data["builds"].values())
    cases = [("first push, the tool's CPU", "first_push_tool_cpu", 2),
             ("first push, wall", "first_push_wall", 2),
             ("unchanged push, wall", "unchanged_push_wall", 3),
             ("unchanged push, the emulator's CPU", "unchanged_push_emulator_cpu", 2),
             ("`ferncove list`, wall", "listing_wall", 3),
             ("`ferncove list`, the emulator's CPU", "listing_emulator_cpu", 2)]

    def pair(figure, digits, unit=" s"):
        return "%.*f / %.*f%s" % (digits, figure["min"], digits, figure["median"], unit)

    header = ["case"] + ["build %d" % (i + 1) for i in range(len(builds))]
    header += ["build %d / build 1" % (i + 1) for i in range(1, len(builds))]
    rows = []
    for name, key, digits in cases:
        rows.append([name] + [pair(b[key], digits) for b in builds] +
                    [pair(b["over_first_build"][key], 2, "") for b in builds[1:]])
    rows.append(["unchanged push / `ferncove list`"] +
                [pair(b["unchanged_over_listing"], 2, "") for b in builds] + [""] * (len(builds) - 1))
    note = "\n\n" + data["note"] if data.get("note") else ""
    return ("Measured %s, %s files, %s; %d rounds, min / median, each ratio taken round by round.\n\n"
            % (data["measured"], "{:,}".format(data["files"]), loads(data), data["rounds"]) +
            table(header, rows) + note)


def verdict(ok, limit):
    """met or missed; nothing for a figure shown without a goal."""
    return "" if limit == float("inf") else met(ok)


def wan_summary(c):
    """wall min, median and CPU median of a case's runs, or its failure."""
    if not c["wall"]:
        failure = c["failures"][0].strip().splitlines()[-1] if c["failures"] else "no run"
        return None, None, "failed: %s" % failure
    return min(c["wall"]), statistics.median(c["wall"]), None


def groups_text(groups):
    return ", ".join("%s %d" % (g, n) for g, n in sorted(groups.items(), key=lambda x: -x[1])) or "—"


def wan_cases_table(cases, prefix):
    rows = []
    for name, c in cases.items():
        if not name.startswith(prefix):
            continue
        lo, mid, failed = wan_summary(c)
        conns = c["connections"]
        rows.append([name[len(prefix):], "%d" % len(c["wall"]) +
                     (" (%d failed)" % len(c["failures"]) if c["failures"] else ""),
                     failed or seconds(lo), "" if failed else seconds(mid),
                     "" if failed else seconds(statistics.median(c["cpu"])),
                     "%g" % statistics.median(conns) if conns else "—", groups_text(c["groups"])])
    return table(["case", "runs", "wall min", "wall median", "tool CPU median",
                  "connections (median)", "key exchange groups the server chose"], rows)


def wan_section(results):
    data = load_json(results, "push_wan.json")
    if data is None:
        return missing("push_wan.json")
    link, cases = data["link"], data["cases"]["wan"]
    rtt, rate = link["round_trip_s"], link["bytes_per_second"]
    out = ["Measured %s, %s; %d rounds over the link, %d s in all%s. The link: %d ms each way, "
           "%g Mbit/s per direction shared by every connection, a round trip (%d ms) held back "
           "per new connection, %d KiB in flight at most per connection, %d ms of queue in "
           "front of the link." % (
               data["measured"], loads(data), data["rounds"], data["seconds"],
               " (**quick run**: smaller sites)" if data["quick"] else "", link["delay_ms"],
               link["mbit"], rtt * 1000, link["window_kib"], link["queue_ms"])]
    goals = []

    def versus(text, a, b, limit, prefix, offset=None):
        """a / b (or, with offset, (a - b) in round trips) against a limit."""
        ca, cb = cases.get(prefix + a), cases.get(prefix + b) if b else None
        lo_a, mid_a, failed_a = wan_summary(ca)
        if failed_a or (cb and wan_summary(cb)[2]):
            goals.append([prefix + text, failed_a or "failed", "", met(False)])
            return
        if offset:
            lo_b, mid_b, _ = wan_summary(cb)
            lo, mid = (lo_a - lo_b) / rtt, (mid_a - mid_b) / rtt
            goals.append([prefix + text, "%.1f" % lo, "%.1f" % mid, verdict(mid <= limit, limit)])
        else:
            lo, mid = lo_a / b_floor, mid_a / b_floor
            goals.append([prefix + text, "%.2f×" % lo, "%.2f×" % mid, verdict(mid <= limit, limit)])

    for site, described in data["sites"].items():
        prefix = site + ": "
        b_floor = described["site_bytes"] / rate
        out.append("**%s**: %s files, %s (%.1f MB); %d upload requests of %.1f MB of bodies; "
                   "bandwidth floor (file bytes / rate) %s.\n\n%s" % (
                       site[0].upper() + site[1:], "{:,}".format(described["site_files"]),
                       mib(described["site_bytes"]), described["site_bytes"] / 1e6,
                       described["requests"], described["body_bytes"] / 1e6,
                       seconds(b_floor, 1), wan_cases_table(cases, prefix)))
        versus("first push, default, within 1.15× the floor", "first push, default", None,
               1.15, prefix)
        versus("first push, `--jobs 1`, within 1.3× the floor", "first push, --jobs 1", None,
               1.3, prefix)
        versus("the client, 4 at a time, against the floor (no goal)", "client, 4 at a time",
               None, float("inf"), prefix)
        versus("unchanged push within 3 round trips of the bare listing", "unchanged push",
               "ferncove list", 3, prefix, offset=True)
        deleting = [n for n in cases if n.startswith(prefix + "push --delete")]
        if deleting:
            versus("%s within 10 round trips of the unchanged push" % deleting[0][len(prefix):],
                   deleting[0][len(prefix):], "unchanged push", 10, prefix, offset=True)
    out.append(table(["goal", "min", "median", "(judged on medians)"], goals))
    return "\n\n".join(out)


def sink_section(results):
    data = load_json(results, "push_wan.json")
    if data is None:
        return missing("push_wan.json")
    cases = data["cases"]["loopback"]
    out = ["Measured in the same run as section 15 (%s), %d rounds%s." % (
        data["measured"], data["sink_rounds"], ", **quick run**" if data["quick"] else "")]
    goals = []

    def median(name):
        c = cases.get(name)
        return statistics.median(c["wall"]) if c and c["wall"] else None

    def lowest(name):
        c = cases.get(name)
        return min(c["wall"]) if c and c["wall"] else None

    def goal(text, a, b, limit, faster=False):
        if None in (median(a), median(b)):
            goals.append([text, "failed", "", met(False)])
            return
        lo, mid = lowest(a) / lowest(b), median(a) / median(b)
        if faster:
            lo, mid = 1 / lo, 1 / mid
        goals.append([text, "%.2f×" % lo, "%.2f×" % mid,
                      verdict(mid >= limit if faster else mid <= limit, limit)])

    for site in data["sites"]:
        prefix = site + ": "
        out.append("**%s**\n\n%s" % (site[0].upper() + site[1:], wan_cases_table(cases, prefix)))
        goal(prefix + "push → sink within 1.3× the client → sink", prefix + "push, default -> sink",
             prefix + "client, 4 at a time -> sink", 1.3)
        goal(prefix + "default at least 2.8× as fast as `--jobs 1`, to the sink",
             prefix + "push, default -> sink", prefix + "push --jobs 1 -> sink", 2.8, faster=True)
        goal(prefix + "default at least 2.8× as fast as `--jobs 1`, to the emulator",
             prefix + "push, default -> emulator", prefix + "push --jobs 1 -> emulator", 2.8,
             faster=True)
        goal(prefix + "push → emulator against the client → emulator (no goal)",
             prefix + "push, default -> emulator", prefix + "client, 4 at a time -> emulator",
             float("inf"))
    out.append(table(["goal", "ratio of mins", "ratio of medians", "(judged on medians)"], goals))
    return "\n\n".join(out)


def main():
    results, output = sys.argv[1], sys.argv[2]
    calls = gbench_medians(os.path.join(results, "calls.json"))
    tools = read_jsonl(os.path.join(results, "tools.jsonl"))
    memory = read_jsonl(os.path.join(results, "memory.jsonl"))
    instructions = measured_instructions(os.path.join(results, "callgrind-all.txt"))
    by_object = instructions_by_object(os.path.join(results, "callgrind-list.txt"))
    with open(os.path.join(results, "machine.txt")) as f:
        machine = f.read().strip()
    calls_run = load_json(results, "calls_run.json")

    per_call, per_call_met = per_call_section(calls, tools, instructions)
    listing, listing_met = listing_section(memory)
    upload, upload_met = upload_section(memory)
    lib_own = by_object.get("libferncove", 0)
    text = TEMPLATE.format(machine=machine, calls_run="Sections 1 to 6 were measured %s, %s, "
                           "in %d s." % (calls_run["measured"], loads(calls_run), calls_run["seconds"]),
                           per_call=per_call,
                           per_call_met=met(per_call_met), listing=listing,
                           listing_met=met(bool(listing_met)), upload=upload,
                           upload_met=met(upload_met), deletion=deletion_section(calls),
                           threads=threads_section(calls), objects=objects_section(by_object),
                           lib_own="{:,}".format(lib_own),
                           list_total="{:,}".format(instructions["measured_library_list"]),
                           push=push_section(results), delete_scale=delete_scale_section(results),
                           emulator_load=emulator_load_section(results),
                           push_bound=push_bound_section(results),
                           emulator_costs=emulator_costs_section(results),
                           watch=watch_section(results),
                           site_truth=site_truth_section(results),
                           listing_scale=listing_scale_section(results),
                           wan=wan_section(results), sink=sink_section(results))
    print(text)
    with open(output, "w") as f:
        f.write(text)


TEMPLATE = """# Performance

Measured by `scripts/bench.sh` (Release build in `build-bench/`), every
request made over TLS to the bench server (`bench/server.cpp`) on
127.0.0.1 with certificate and host-name checks on, and each figure next to
its baseline from the same run. "raw libcurl" is the same request made
directly with libcurl and jansson and the same options (`bench/support/raw_calls.cpp`).
This file is written by `bench/report.py` from the measured data in
`bench/results/` (`scripts/bench.sh` measures it all and writes both); each
section gives its data's date and the machine's load.

## Machine

```
{machine}
```

{calls_run}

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
TLS. Requests are counted in the emulator's log; peak RSS and CPU time
(user and system) are the tool's own, from `wait4()`. The cases run in
this order on one emulator and one record of pushed files (the `--jobs 1`
case on a record of its own, and the site emptied after it). A case that
changes nothing on the site runs five times in a row and gives its
medians: one run of a fraction of a second says little on a shared
machine. The generated files are dated an hour back before the first
push, as a real site's files are, and the script then waits 2.5 s:
setting a file's times moves its change time (ctime) to now, and push
takes a file's recorded SHA-256 without reading it only once both times
are at least 2 s older than its hashing. The case after "nothing changed"
moves every file's times again without changing a byte, as a site
generator or a checkout does: each file is read once more, then not again.
The listing alone (`ferncove list`) is the floor of an unchanged push.

{push}

## 8. push --delete at scale

`bench/push_delete_scale.py TOOL BUILD_DIR OUT.json`: a folder of 100,000
files of a few bytes in 100 folders is pushed to the emulator on
127.0.0.1 over TLS (its files dated an hour back first), then three files
in five of every folder are removed locally (no folder goes as a whole, so
each of the 60,000 paths is deleted by name) and `ferncove push --delete
--max-delete 100000` is timed. The tool's user and system CPU time and
peak RSS are from `wait4()`, the emulator's CPU time from `/proc/PID/stat`
before and after, requests from the emulator's log. `scripts/bench.sh wan`
measures it again in the same run as sections 15 and 16.

{delete_scale}

## 9. The emulator under hostile load

`bench/emulator_load.py OUT.json EMULATOR [BASELINE]`: the emulator on
127.0.0.1 with its preview. In each of 5 rounds, a fresh emulator of each
build in turn (the order alternating from round to round): a listing
(`/api/list` on a new connection, TLS handshake included, certificate and
host name checked) or a preview page is timed once with no other
connection ("quiet"), and once more while 1,000 connections send nothing
and 100 trickle a byte every half second (into a TLS record that never
ends; into a request head that never ends), opened a second before
("loaded"). A request with no answer within the time-out is counted as
unanswered. Then the emulator's peak resident size (VmHWM) while six
request lines of 300 MB are sent at once to each server (TLS to the API,
plain to the preview), with no other connection and beside 1,000 idle
connections to each, and a listing right after. The baseline is an
emulator whose request heads are read by the HTTP library's own worker
threads, as a plain cpp-httplib server does: the emulator's reading of
request heads with limits of its own is what these figures are about.
The baseline is built by `scripts/bench.sh` from a fixed older commit in
a worktree of its own (`build-bench/baseline/`).
Last, on a fresh emulator of each build, 100 listings and 100 small
preview pages, one after another, with no other client and then while 16
clients read a 60 MB file from the preview at 256 KiB/s and 16 key
holders trickle upload bodies (a byte every half second): median, 99th
percentile, and loaded against quiet as a ratio (a build's series is given
up after 5 requests without an answer).

{emulator_load}

## 10. Push against its floors

`bench/push_bound.py BENCH_BUILD OUT.json`: how far push is from the least
a client and a server can do for the same requests, every case in each of
5 rounds, each round starting one case further on. Two programs in
`bench/` give the floors: `ferncove_push_client`, a minimal libcurl client
that sends the same files in the same multipart requests (the same field
names, file names and parts, batched as push batched them), four requests
at a time like push's default `--jobs 4`, one libcurl handle per thread
kept for its requests (so its connection and TLS session), certificate
and host-name checks on, no `Expect: 100-continue`; and
`ferncove_push_sink`, a TLS server (OpenSSL, a certificate for ferncove.net
from a CA made at its start) that reads and drops each body and answers
success, keeping the connection for the next request. The batches are recorded first: push
sends the site of section 7 to the sink in its recording mode, which
writes the parts of each upload in the order the requests arrived, and
the body's length; the client's requests, recorded the same way, are
checked to be the same (the same parts, the same body lengths), and the
emulator's log to hold as many uploads from push and from the client. Each first push goes to a fresh emulator with a fresh record of
pushed files. The small-file sites are 5,000 and 50,000 files of a few
bytes in 100 folders; the unchanged push of the 50,000 (pushed once before
on the same emulator) alternates with a bare `ferncove list` of that site.
Wall times on the wall clock, CPU time the child's user and system time
from `wait4()`.

{push_bound}

## 11. The emulator's costs against the work: deletions and replacing

`bench/emulator_costs.py --json OUT.json BUILD_DIR`: delete: a site of
20,000 files (put in its folder while the emulator was stopped, recorded
by the next start), one request deleting 1 path against one deleting 200
other paths, each on a TLS connection made just before it, the request
alone timed. Replace: 5,000 small files (about 22 MB) pushed by the tool
to an emptied site (every file created), then `push --full` of the same
(every file replaced), each on the wall clock, the emulator's CPU time
from `/proc/PID/stat`.

{emulator_costs}

## 12. push --watch

`bench/push_watch.py BUILD_DIR OUT.json`: `ferncove push --watch` (the
default settle time) against the emulator with its preview on 127.0.0.1.
Latency: a file saved, then fetched from the preview every 2 ms until it
is served with the new content, 20 times. Burst: 500 files written within
half a second; the upload requests the emulator logged for them. Idle: the
tool's user and system time from `/proc/PID/stat` (and its time on a CPU
from `/proc/PID/schedstat`) over 10 s with nothing changing. Memory: the
tool's VmRSS after 10 and after 1,000 rounds of one saved file each (with
`--settle 10`, so that the rounds take seconds).

{watch}

## 13. Unchanged, as the site says

`bench/push_fresh.py BUILD_DIR OUT.json`: push judges a file unchanged by
the listing's size and SHA-1, so a machine with no record sends nothing
of an unchanged site, and the record only spares reading files. Against
the emulator on 127.0.0.1: 1,000 files (900 pages of 4 to 40 KiB, 90
images of 40 to 130 KiB, 10 archives of 512 KiB, random bytes), pushed
first to an empty site, then pushed unchanged from a fresh state folder
each time (median of 5); 50,000 small files, pushed twice (so every
file's identity is recorded), then unchanged with the record (median of
5) against `ferncove list` of the same site (median of 5). Each file is
read at most once a push, and that one read's SHA-1 is both what the
listing is compared with and what is recorded; the record moved from
SHA-256 to SHA-1 rather than keep both, as the last table shows what both
would cost (OpenSSL through Python's hashlib, best of 3).

{site_truth}

## 14. The listing's answer and push's progress, builds side by side

`bench/listing_scale.py [--files N] [--json OUT.json] BUILD_DIR...`: a
folder of small files (as in section 13), for each build its own emulator
on 127.0.0.1, the builds' rounds interleaved: a first push to the emptied
site (the tool's CPU time, from wait4), a second push so that every
file's identity is recorded, then an unchanged push and a bare
`ferncove list`, each with the emulator's CPU time from `/proc/PID/stat`
(in ticks of 10 ms) around it.

With more than one build, each is set against the first.

{listing_scale}

## 15. Push over a long link

`bench/push_wan.py BENCH_BUILD OUT.json` (`scripts/bench.sh wan`, which
then measures section 8 again in the same run): the tool and the minimal
client of section 10 reach a fresh emulator on 127.0.0.1 through
`ferncove_wan_relay` (`bench/wan_relay.cpp`), a TCP relay on loopback
that stands for a wide-area link. Each byte arrives 40 ms after it left,
each way; each direction has one rate, 20 Mbit/s, shared by every
connection (the bytes of all connections leave one after another in the
order read, with at most 50 ms of them queued in front of the link); a
new connection carries nothing for one round trip (the TCP handshake);
at most 1 MiB is in flight per connection and direction, an
acknowledgement taking the delay back. The relay reads the key exchange
group from the server's TLS 1.3 ServerHello (in the clear), so the groups
below are what the emulator chose.

Two sites, their files dated an hour back: pages and media (5,000 pages
of 0.6 to 3 KB in 70 folders, three media files of 20 MiB of random
bytes), and a documentation tree made deterministically
(`benchlib.generate_docs_tree`: 1,000 files in 61 folders, pages, texts,
images and scripts of log-normal sizes and 36 archives of about 1 MB, 67 MB in all, of
pseudo-random bytes). The client sends the requests that push made of the
same site to the sink (recorded there and checked to be the same), 4 at a
time, one libcurl handle per thread. In each round every case runs once,
each round starting one case further on: the first pushes (default,
`--jobs 1`, and the client) each to a fresh emulator and state; then, on
the sites pushed before (twice, so every file's identity is recorded), an
unchanged push, a bare `ferncove list`, and `push --delete` of 1,000 pages
spread over every folder of pages and media (put back and pushed again,
untimed, after each). The bandwidth floor is the site's file bytes over
the rate; a round trip is 80 ms. `--quick` makes 2,000 pages and three
media files of 3 MiB, and 300 files of 8 MB, in about three minutes
(`scripts/bench.sh wan-quick`).

{wan}

## 16. Push against the sink and the minimal client on loopback

Measured by the same run of `bench/push_wan.py`, over the same two sites,
without the relay: push at its default and at `--jobs 1`, and the client
(4 at a time), to `ferncove_push_sink` and to a fresh emulator, every
case in each of 5 interleaved rounds. The sink keeps each connection for
the next request, and reports for each the group its handshake agreed
on; the client keeps one handle (so one connection, and its TLS session)
per thread, sends no `Expect: 100-continue`, and offers X25519 first, as
the tool does.

{sink}

## Notes

- **Noise.** The machine is shared; wall times of identical runs differ by
  several per cent (see the control line in section 1). Per-call overhead is
  therefore judged on callgrind's instruction counts, which do not move,
  and on paired rounds; the Google Benchmark columns are shown as measured.
  Every goal is a ratio of figures from the same run, with the load
  average when the run began and ended.
- **Where a call's time goes.** A small call is a new TLS handshake each
  time (a new handle per call, by design): in the instruction profile of a
  listing of 1,000 files, jansson's parse and the C library's allocations
  and copies beneath it are about four fifths, OpenSSL most of the rest,
  and the library's own code under a tenth of a per cent.
- **Large listings.** The peak is jansson's tree: about 1.1 KiB per file,
  some 6.6 times the answer, the same for the library and raw libcurl. The
  answer text is held once, while jansson parses it, and released before
  the paths are copied; no other copy of it is made. Going below that would
  need a streaming parser in place of jansson's tree; it is outside the
  library.
- **Large uploads.** libcurl reads the file as it sends it, so memory stays
  flat. Throughput is bounded by TLS encryption on one core of each side;
  the library and the curl command run the same libcurl code.
- **Deletions.** The library sizes the form body once and encodes through a
  byte table; what remains of its own time grows linearly with the names.
- **Threads.** Client and server share the same cores and each call is a
  full TLS handshake on both sides, so calls per second level off well
  below 16×; the library follows raw libcurl at every thread count.
- **The bench server** is cpp-httplib's, with Nagle's algorithm off and a
  listen backlog raised from 5 to 1024 (with 5, some of 16 threads' connects
  waited for a SYN retry), 64 workers, listings built once and sent from
  memory without a copy, and bodies read and discarded as they arrive. Its
  cost is the same for the library and each baseline.
"""


if __name__ == "__main__":
    main()
