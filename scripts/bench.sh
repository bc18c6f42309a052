#!/bin/sh
# Builds the benchmarks in Release (build-bench/), measures, keeps the
# measured data in bench/results/ and writes docs/performance.md from it
# (bench/report.py). Every request goes to 127.0.0.1 over TLS; every loop
# in it is bounded. Run by hand, not in CI.
#   scripts/bench.sh [PART...]
# PART is one of calls (sections 1 to 6, two and a half minutes),
# push (7, half a minute), delete-scale (8, under a minute), emulator-load
# (9, about two minutes, beside a baseline emulator built once from an
# older commit into build-bench/baseline/), push-bound (10, about a
# minute and a half), emulator-costs (11, about half a minute), watch (12,
# about a minute), push-fresh (13, about two minutes), listing-scale (14,
# about two minutes), wan (the wide-area and sink sections, then section 8
# again, all in one run: about fifteen minutes), wan-quick (the same
# with smaller sites and section 8 left as it is: about three and a half
# minutes); all of them but wan-quick when none is named, about
# twenty-three minutes.
# The data of the parts not run is kept.
set -eu
cd "$(dirname "$0")/.."

parts=${*:-calls push delete-scale emulator-load push-bound emulator-costs watch push-fresh listing-scale wan}
for part in $parts; do
    case $part in
    calls | push | delete-scale | emulator-load | push-bound | emulator-costs | watch | push-fresh | \
        listing-scale | wan | wan-quick) ;;
    *) echo "bench.sh: no part named $part" >&2; exit 2 ;;
    esac
done
wanted() { case " $parts " in *" $1 "*) return 0 ;; *) return 1 ;; esac }

scripts/build.sh bench libbenchmark-dev valgrind python3 python3-requests curl >/dev/null
bin=build-bench
out=bench/results
mkdir -p "$out"
scratch=$(mktemp -d /tmp/ferncove-bench-XXXXXX)
trap 'rm -rf "$scratch"' EXIT INT TERM
python=/usr/bin/python3 # Debian's, with python3-requests, whatever else is on PATH

describe_machine() {
    echo "cores (nproc): $(nproc)"
    echo "CPU: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
    echo "memory: $(awk '/^MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)"
    echo "kernel: $(uname -sr)"
    echo "compiler: $(g++ --version | head -n 1)"
    echo "libcurl: $(pkg-config --modversion libcurl), OpenSSL: $(pkg-config --modversion openssl)," \
        "jansson: $(pkg-config --modversion jansson)"
    echo "curl command: $(curl --version | head -n 1 | cut -d' ' -f1-2)," \
        "Python: $(/usr/bin/python3 -c 'import platform, requests; print(platform.python_version(), "requests", requests.__version__)')"
    echo "Google Benchmark: $(dpkg-query -W -f='${Version}' libbenchmark-dev)," \
        "valgrind: $(valgrind --version)"
}
describe_machine >"$out/machine.txt"

if wanted calls; then
# Sections 1 to 6: their outputs are made in the scratch folder and the
# ones the report reads are kept.
results=$scratch/calls
mkdir -p "$results"
started=$(date +%s)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

echo "per-call, deletion and thread benchmarks..." >&2
"$bin/ferncove_bench_calls" --benchmark_repetitions=15 --benchmark_enable_random_interleaving=true \
    --benchmark_min_time=0.1 --benchmark_report_aggregates_only=true \
    --benchmark_out="$results/calls.json" --benchmark_out_format=json >/dev/null

echo "the same calls by the curl command and Python requests..." >&2
# Debian's Python (with python3-requests) is used, whatever else is on PATH.
"$bin/ferncove_bench_tools" 100 bench/requests_calls.py >"$results/tools.jsonl"

# Each large call in a fresh process, library and raw libcurl alternating.
measure() { "$bin/ferncove_bench_memory" "$@" >>"$results/memory.jsonl"; }

echo "large listings..." >&2
for files in 1000 10000 100000; do
    for run in 1 2 3 4 5; do
        measure list "$files" library
        measure list "$files" raw
    done
done
for run in 1 2; do
    measure list 1000000 library
    measure list 1000000 raw
done

echo "large uploads..." >&2
head -c $((64 * 1024 * 1024)) /dev/urandom >"$results/64MiB.bin"
head -c $((1024 * 1024 * 1024)) /dev/urandom >"$results/1GiB.bin"
for file in 64MiB 1GiB; do
    for run in 1 2 3 4 5; do
        measure upload "$results/$file.bin" library
        measure upload "$results/$file.bin" raw
        measure upload "$results/$file.bin" curl
    done
done
rm -f "$results/64MiB.bin" "$results/1GiB.bin"

echo "instruction counts (callgrind)..." >&2
callgrind() {
    valgrind --tool=callgrind --callgrind-out-file="$results/callgrind.out" \
        --toggle-collect="$1" "$bin/ferncove_bench_instructions" 2>/dev/null
    callgrind_annotate --inclusive="$2" --threshold=100 "$results/callgrind.out" >"$results/$3"
}
callgrind 'measured_*' yes callgrind-all.txt
callgrind measured_library_list no callgrind-list.txt

for file in calls.json tools.jsonl memory.jsonl callgrind-all.txt callgrind-list.txt; do
    cp "$results/$file" "$out/$file"
done
$python - "$out/calls_run.json" "$load_before" "$(($(date +%s) - started))" <<'EOF'
import datetime, json, os, sys
with open(sys.argv[1], "w") as f:
    json.dump({"measured": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
               "load_before": [float(x) for x in sys.argv[2].split()],
               "load_after": list(os.getloadavg()), "seconds": int(sys.argv[3])}, f, indent=1)
EOF
fi

if wanted push; then
    echo "pushing a generated site with the ferncove tool..." >&2
    $python bench/push_site.py "$bin/ferncove" "$out/push.json"
fi

if wanted wan || wanted wan-quick; then
    quick=
    wanted wan || quick=--quick
    echo "push over a long link (bench/wan_relay.cpp) and against the sink${quick:+, quick}..." >&2
    # A quick run's figures are kept apart: the report is of the full run.
    $python bench/push_wan.py $quick "$bin" "$out/push_wan${quick:+_quick}.json"
fi

if wanted delete-scale || wanted wan; then
    echo "push --delete of 60,000 paths..." >&2
    $python bench/push_delete_scale.py "$bin/ferncove/tools/cli/ferncove" "$bin/ferncove" \
        "$out/delete_scale.json" >/dev/null
fi

if wanted emulator-load; then
    # The baseline emulator: request heads read by cpp-httplib's own worker
    # threads, before the emulator read them itself with its own limits.
    baseline=$bin/baseline
    if [ ! -x "$baseline/build/tools/emulator/ferncove-emulator" ]; then
        echo "building the baseline emulator..." >&2
        rm -rf "$baseline"
        mkdir -p "$baseline/src"
        git archive aa6feb2 | tar -x -C "$baseline/src"
        {
            cmake -S "$baseline/src" -B "$baseline/build" -DCMAKE_BUILD_TYPE=Release \
                -DFERNCOVE_BUILD_TESTS=OFF -DFERNCOVE_BUILD_TOOLS=ON &&
                cmake --build "$baseline/build" --target ferncove-emulator -j 6
        } >"$baseline/build.log" 2>&1 || {
            echo "bench.sh: the baseline emulator did not build; see $baseline/build.log" >&2
            exit 1
        }
    fi
    echo "the emulator under hostile load, beside the baseline..." >&2
    $python bench/emulator_load.py "$out/emulator_load.json" \
        "$bin/ferncove/tools/emulator/ferncove-emulator" \
        "$baseline/build/tools/emulator/ferncove-emulator"
fi

if wanted push-bound; then
    echo "push against a minimal client and a sink..." >&2
    $python bench/push_bound.py "$bin" "$out/push_bound.json"
fi

if wanted emulator-costs; then
    echo "the emulator's costs against the work..." >&2
    $python bench/emulator_costs.py --json "$out/emulator_costs.json" "$bin/ferncove" >/dev/null
fi

if wanted watch; then
    echo "push --watch..." >&2
    $python bench/push_watch.py "$bin/ferncove" "$out/push_watch.json" >/dev/null
fi

if wanted push-fresh; then
    echo "unchanged, as the site says..." >&2
    (cd bench && $python push_fresh.py "../$bin/ferncove" "../$out/push_fresh.json") >/dev/null
fi

if wanted listing-scale; then
    echo "the listing's answer and push's progress..." >&2
    (cd bench && $python listing_scale.py --json "../$out/listing_scale.json" "../$bin/ferncove") >/dev/null
fi

mkdir -p docs
$python bench/report.py "$out" docs/performance.md >/dev/null
echo "wrote docs/performance.md from $out/" >&2
