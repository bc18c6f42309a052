#!/bin/sh
# Builds the benchmarks in Release (build-bench/) and runs them all against
# the local bench server on 127.0.0.1, then prints one report and writes it
# to docs/performance.md, the ferncove tool's push of a generated site
# among it. Takes about three minutes; every loop in it is
# bounded. Run by hand, not in CI.
#   scripts/bench.sh
set -eu
cd "$(dirname "$0")/.."

scripts/build.sh bench libbenchmark-dev valgrind python3 python3-requests curl >/dev/null
bin=build-bench

results=$(mktemp -d /tmp/ferncove-bench-results-XXXXXX)
trap 'rm -rf "$results"' EXIT INT TERM
started=$(date +%s)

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
    echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
}
describe_machine >"$results/machine.txt"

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

echo "pushing a generated site with the ferncove tool..." >&2
/usr/bin/python3 bench/push_site.py "$bin/ferncove" "$results/push.md"

echo "instruction counts (callgrind)..." >&2
callgrind() {
    valgrind --tool=callgrind --callgrind-out-file="$results/callgrind.out" \
        --toggle-collect="$1" "$bin/ferncove_bench_instructions" 2>/dev/null
    callgrind_annotate --inclusive="$2" --threshold=100 "$results/callgrind.out" >"$results/$3"
}
callgrind 'measured_*' yes callgrind-all.txt
callgrind measured_library_list no callgrind-list.txt

echo "$(($(date +%s) - started)) s" >"$results/duration.txt"
mkdir -p docs
/usr/bin/python3 bench/report.py "$results" docs/performance.md
