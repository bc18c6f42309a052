// One call of each operation by the library and by its raw baseline, each
// inside a function of its own name, for callgrind to count:
//
//   valgrind --tool=callgrind --toggle-collect='measured_*' ferncove_bench_instructions
//
// Everything is first called once outside those functions, so that what is
// counted is a call's own work, not libcurl's or OpenSSL's first-time set-up.
// The bench server runs outside valgrind (children are not traced).
#include "bench_server.hpp"
#include "names.hpp"
#include "raw_calls.hpp"

#include <curl/curl.h>
#include <ferncove.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr const char *api_key = "bench-key-0123456789abcdef";
constexpr const char *listing_files = "1000";
const char *upload_path = nullptr;
const ferncove_bench::name_list *deletion_names = nullptr;

bool library_info() {
    ferncove_site_info info;
    const bool ok = ferncove_info("benchsite", &info) == FERNCOVE_OK;
    if (ok)
        ferncove_free_info(&info);
    return ok;
}

bool library_list() {
    ferncove_filelist list;
    const bool ok = ferncove_list(api_key, listing_files, &list) == FERNCOVE_OK;
    if (ok)
        ferncove_free_filelist(&list);
    return ok;
}

bool library_delete() {
    char *answer = nullptr;
    const bool ok = ferncove_delete(api_key, deletion_names->pointers(), deletion_names->count(),
                                    &answer) == FERNCOVE_OK;
    std::free(answer);
    return ok;
}

bool library_upload() {
    const char *local[] = {upload_path};
    const char *dest[] = {"bench/page.html"};
    char *answer = nullptr;
    const bool ok = ferncove_upload(api_key, local, dest, 1, &answer) == FERNCOVE_OK;
    std::free(answer);
    return ok;
}

bool raw_info() {
    return ferncove_bench::raw_info("benchsite");
}
bool raw_list() {
    return ferncove_bench::raw_list(api_key, listing_files);
}
bool raw_delete() {
    return ferncove_bench::raw_delete(api_key, deletion_names->pointers(), deletion_names->count());
}
bool raw_upload() {
    return ferncove_bench::raw_upload(api_key, upload_path, "bench/page.html");
}

} // namespace

// The counted calls: their names are what --toggle-collect matches.
#define MEASURED(name)                                                                             \
    extern "C" __attribute__((noinline)) bool measured_##name() {                                  \
        return name();                                                                             \
    }
MEASURED(library_info)
MEASURED(raw_info)
MEASURED(library_list)
MEASURED(raw_list)
MEASURED(library_delete)
MEASURED(raw_delete)
MEASURED(library_upload)
MEASURED(raw_upload)

int main() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const ferncove_bench::bench_server server;
    const ferncove_bench::temp_dir files;
    const std::string upload_file = files.write("page.html", std::string(4096, 'x'));
    upload_path = upload_file.c_str();
    const ferncove_bench::name_list names(10);
    deletion_names = &names;

    bool ok = library_info() && raw_info() && library_list() && raw_list() && library_delete() &&
              raw_delete() && library_upload() && raw_upload();
    ok = ok && measured_library_info() && measured_raw_info() && measured_library_list() &&
         measured_raw_list() && measured_library_delete() && measured_raw_delete() &&
         measured_library_upload() && measured_raw_upload();
    curl_global_cleanup();
    if (!ok)
        std::fprintf(stderr, "bench instructions: a call failed\n");
    return ok ? 0 : 1;
}
