// Per-call cost of each operation next to its raw libcurl baseline, the
// deletion body's share of a large deletion, and calls per second from
// several threads at once. Every request goes to the bench server on
// 127.0.0.1, over TLS with every check on.
#include "bench_server.hpp"
#include "names.hpp"
#include "raw_calls.hpp"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <ferncove.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace ferncove_bench;

// The library and raw calls share these inputs, so that the two sides of a pair differ only in the
// code that makes the request.
constexpr const char *api_key = "bench-key-0123456789abcdef";
constexpr const char *small_listing = "100"; // files in the per-call listing
constexpr uint64_t small_deletion = 10;      // names in the per-call deletion
constexpr size_t small_upload = 4096;        // bytes in the per-call upload

// The upload benchmarks read this in their loops, so it must be set before RunSpecifiedBenchmarks
// and left alone while they run.
std::string upload_file; // made in main()

// SkipWithError marks the run as failed but does not return from the caller, so clean-up placed
// after check(), such as freeing an answer, still runs.
void check(benchmark::State &state, bool ok) {
    if (!ok)
        state.SkipWithError("the call failed");
}

// One iteration is one call, so the items per second that the benchmark library reports are calls
// per second. It is called after the loop, when the iteration count is complete.
void count_calls(benchmark::State &state) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void info_library(benchmark::State &state) {
    for (auto _ : state) {
        ferncove_site_info info;
        const bool ok = ferncove_info("benchsite", &info) == FERNCOVE_OK;
        // The result is freed only after FERNCOVE_OK. The free sits inside the loop, so its cost
        // is part of the library's figure.
        if (ok)
            ferncove_free_info(&info);
        check(state, ok);
    }
    count_calls(state);
}

void info_raw(benchmark::State &state) {
    for (auto _ : state)
        check(state, raw_info("benchsite"));
    count_calls(state);
}

// The listing size is text, handed on unchanged to ferncove_list. As in info_library, freeing the
// result is timed with the call.
void list_library_of(benchmark::State &state, const char *files) {
    for (auto _ : state) {
        ferncove_filelist list;
        const bool ok = ferncove_list(api_key, files, &list) == FERNCOVE_OK;
        if (ok)
            ferncove_free_filelist(&list);
        check(state, ok);
    }
    count_calls(state);
}

void list_library(benchmark::State &state) {
    list_library_of(state, small_listing);
}

void list_raw(benchmark::State &state) {
    for (auto _ : state)
        check(state, raw_list(api_key, small_listing));
    count_calls(state);
}

// The caller makes the names before the loop starts the clock, so only the library's own work on
// them is timed.
void delete_library_of(benchmark::State &state, const name_list &names) {
    for (auto _ : state) {
        // Starting each pass from null makes the free below harmless if a failed call leaves
        // answer unset, and keeps a pointer from being freed twice.
        char *answer = nullptr;
        check(state,
              ferncove_delete(api_key, names.pointers(), names.count(), &answer) == FERNCOVE_OK);
        std::free(answer);
    }
    count_calls(state);
}

void delete_library(benchmark::State &state) {
    const name_list names(small_deletion);
    delete_library_of(state, names);
}

void delete_raw(benchmark::State &state) {
    const name_list names(small_deletion);
    for (auto _ : state)
        check(state, raw_delete(api_key, names.pointers(), names.count()));
    count_calls(state);
}

void upload_library(benchmark::State &state) {
    // local and dest are parallel arrays: the file at an index goes to the site path at the same
    // index. The count of 1 passed below must match their length.
    const char *local[] = {upload_file.c_str()};
    const char *dest[] = {"bench/page.html"};
    for (auto _ : state) {
        char *answer = nullptr;
        check(state, ferncove_upload(api_key, local, dest, 1, &answer) == FERNCOVE_OK);
        std::free(answer);
    }
    count_calls(state);
}

void upload_raw(benchmark::State &state) {
    for (auto _ : state)
        check(state, raw_upload(api_key, upload_file.c_str(), "bench/page.html"));
    count_calls(state);
}

// The library's whole call, body included.
void delete_names_library(benchmark::State &state) {
    const name_list names(static_cast<uint64_t>(state.range(0)));
    delete_library_of(state, names);
}

// The same request with its body made beforehand: the request alone.
void delete_names_request(benchmark::State &state) {
    const name_list names(static_cast<uint64_t>(state.range(0)));
    // Built once, outside the timing. Subtracting this run's time from delete_names/library at the
    // same size shows what the body costs: with made-up times of 12 ms and 9 ms, about 3 ms, or a
    // quarter of the call.
    const std::string body = names.form_body();
    for (auto _ : state)
        check(state, raw_delete_body(api_key, body));
    count_calls(state);
}

using bench_function = void (*)(benchmark::State &);
using named_function = std::pair<const char *, bench_function>;

// Benchmarks must be registered before RunSpecifiedBenchmarks. The names have the form
// operation/variant, so a --benchmark_filter pattern can pick out one operation with its baseline.
void register_all() {
    benchmark::RegisterBenchmark("info/library", info_library);
    benchmark::RegisterBenchmark("info/raw", info_raw);
    // The same baseline again: how far two identical runs differ here.
    benchmark::RegisterBenchmark("info/raw_again", info_raw);
    benchmark::RegisterBenchmark("list/library", list_library);
    benchmark::RegisterBenchmark("list/raw", list_raw);
    benchmark::RegisterBenchmark("delete/library", delete_library);
    benchmark::RegisterBenchmark("delete/raw", delete_raw);
    benchmark::RegisterBenchmark("upload/library", upload_library);
    benchmark::RegisterBenchmark("upload/raw", upload_raw);
    // Each Arg is a separate run, and its value reaches the function as state.range(0), the number
    // of names to delete. Two functions at three sizes make six runs.
    for (const auto &[name, function] :
         {named_function{"delete_names/library", delete_names_library},
          named_function{"delete_names/request", delete_names_request}})
        benchmark::RegisterBenchmark(name, function)
            ->Arg(1000)
            ->Arg(10000)
            ->Arg(100000)
            ->Unit(benchmark::kMillisecond);
    // ThreadRange doubles the count, giving runs with 1, 2, 4, 8 and 16 threads, each thread
    // running the function with its own State. UseRealTime bases the rate on elapsed time, since a
    // thread waiting for the server uses little CPU time and would make the rate look too high.
    for (const auto &[name, function] : {named_function{"threads_info/library", info_library},
                                         named_function{"threads_info/raw", info_raw},
                                         named_function{"threads_list/library", list_library},
                                         named_function{"threads_list/raw", list_raw}})
        benchmark::RegisterBenchmark(name, function)->ThreadRange(1, 16)->UseRealTime();
}

} // namespace

int main(int argc, char **argv) {
    // Takes the benchmark library's own flags out of argc and argv, and must come before the
    // benchmarks are run.
    benchmark::Initialize(&argc, argv);
    // Threads start at once below: libcurl must be set up before them.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // The server and the temporary directory are locals of main(), so they outlive every benchmark
    // run below.
    const ferncove_bench::bench_server server;
    const ferncove_bench::temp_dir files;
    upload_file = files.write("page.html", std::string(small_upload, 'x'));
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    curl_global_cleanup();
    return 0;
}
