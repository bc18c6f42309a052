// One large call in a fresh process, its time and the growth of the
// process's peak resident memory during it. One JSON line on stdout.
//
//   ferncove_bench_memory list FILES library|raw
//   ferncove_bench_memory upload PATH library|raw|curl
//
// Before the call, one small request sets up libcurl and OpenSSL (and the
// server builds the listing), so that the growth is the call's own. The
// curl command runs as a child process; for it the figure is the child's
// whole peak resident size.
#include "bench_server.hpp"
#include "memory.hpp"
#include "raw_calls.hpp"

#include <curl/curl.h>
#include <ferncove.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

// posix_spawnp takes the child's environment explicitly; passing this one gives curl the same
// environment as this process.
extern char **environ;

namespace {

using namespace ferncove_bench;
using clock_type = std::chrono::steady_clock;

constexpr const char *api_key = "bench-key-0123456789abcdef";

// The defaults describe a failed run, which is what curl_upload returns when the child cannot be
// started. peak_growth is in bytes.
struct measurement {
    bool ok = false;
    double seconds = 0;
    uint64_t peak_growth = 0;
};

// Runs the call once, with no repeats to average. The peak is reset before the baseline is read,
// so an earlier, higher peak from the set-up is not charged to the call. With 20 MiB resident
// before and a peak of 52 MiB, the growth is 32 MiB.
measurement measure_in_process(const std::function<bool()> &call) {
    reset_peak_resident();
    const uint64_t before = resident_bytes();
    const auto start = clock_type::now();
    measurement m;
    m.ok = call();
    m.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    // Read after the clock has stopped, so that this lookup does not count as call time.
    const uint64_t peak = peak_resident_bytes();
    // The values are unsigned, so a peak reading below the baseline would wrap to a huge number;
    // it is reported as 0 instead.
    m.peak_growth = peak > before ? peak - before : 0;
    return m;
}

// The list is freed only after a successful call, and within the measured time. The peak therefore
// covers the complete list as the library hands it over.
bool library_list(const char *files) {
    ferncove_filelist list;
    if (ferncove_list(api_key, files, &list) != FERNCOVE_OK)
        return false;
    ferncove_free_filelist(&list);
    return true;
}

bool library_upload(const char *path) {
    const char *local[] = {path};
    const char *dest[] = {"bench/large.bin"};
    char *answer = nullptr;
    // Success needs both the return code and the word "success" in the server's answer. The order
    // matters: after a failed call answer may still be null, which strstr must not be given.
    const bool ok = ferncove_upload(api_key, local, dest, 1, &answer) == FERNCOVE_OK &&
                    std::strstr(answer, "success") != nullptr;
    std::free(answer);
    return ok;
}

// The curl command's multipart upload of the same file; its peak resident
// size comes from the kernel's account of the finished child.
measurement curl_upload(const bench_server &server, const char *path) {
    const std::string form = std::string("bench/large.bin=@") + path;
    const std::string header = std::string("Authorization: Bearer ") + api_key;
    // The URL keeps the real host name, so the certificate is checked against it, while
    // --connect-to sends the connection to the bench server and --cacert names the CA to check
    // with. The answer's body is discarded.
    std::vector<std::string> args{"curl",
                                  "-sS",
                                  "-o",
                                  "/dev/null",
                                  "--connect-to",
                                  server.route(),
                                  "--cacert",
                                  server.ca_file(),
                                  "--connect-timeout",
                                  "10",
                                  "--max-time",
                                  "60",
                                  "-H",
                                  header,
                                  "-F",
                                  form,
                                  "https://ferncove.net/api/upload"};
    // These pointers refer to the strings inside args, so args must not be changed or destroyed
    // before the spawn. The null at the end marks the end of the list for posix_spawnp.
    std::vector<char *> argv;
    for (auto &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    measurement m;
    // The clock starts before the spawn, so the seconds include starting and ending the curl
    // process, which the in-process figures do not have.
    const auto start = clock_type::now();
    pid_t pid = -1;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0)
        return m;
    int status = 0;
    rusage usage{};
    // wait4 gives the usage of this one child, so the figure is not mixed with that of other child
    // processes.
    wait4(pid, &status, 0, &usage);
    m.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    // The exit status has meaning only if the child exited by itself; one ended by a signal counts
    // as failed.
    m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // Linux gives ru_maxrss in KiB: 8192 becomes 8388608 bytes.
    m.peak_growth = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
    return m;
}

// The adjacent literals join into one format string. The newline is in an ordinary literal because
// a raw one would print a backslash and an n. The casts make the 64-bit values match %llu on every
// platform.
void print(const char *op, const char *impl, uint64_t files, uint64_t size, const measurement &m) {
    std::printf(R"({"op":"%s","impl":"%s","files":%llu,"size":%llu,"ok":%s,"seconds":%.6f,)"
                R"("peak_growth":%llu})"
                "\n",
                op, impl, static_cast<unsigned long long>(files),
                static_cast<unsigned long long>(size), m.ok ? "true" : "false", m.seconds,
                static_cast<unsigned long long>(m.peak_growth));
}

// Returns 0 when the measured call succeeded, 1 when it or the warm-up request failed, and 2 when
// the file to upload cannot be examined. The server is local to this function, so it is gone
// before main() cleans up libcurl.
int run(const std::string &op, const char *argument, const std::string &impl) {
    const bench_server server;
    if (!raw_info("benchsite"))
        return 1;
    if (op == "list") {
        // Fetched ahead of the measurement, so this transfer adds nothing to the call's time; the
        // length is used only for the printed size.
        const uint64_t answer_bytes = fetch_listing_length(argument);
        const measurement m = impl == "library"
                                  ? measure_in_process([&] { return library_list(argument); })
                                  : measure_in_process([&] { return raw_list(api_key, argument); });
        print("list", impl.c_str(), std::strtoull(argument, nullptr, 10), answer_bytes, m);
        return m.ok ? 0 : 1;
    }
    // An op other than "list" is handled as an upload, with argument as the file's path.
    struct stat st {};
    if (stat(argument, &st) != 0)
        return 2;
    const auto size = static_cast<uint64_t>(st.st_size);
    // Only the curl command is measured as a child process; the other two run in this one, so
    // their peak_growth is growth over a baseline.
    measurement m;
    if (impl == "curl")
        m = curl_upload(server, argument);
    else if (impl == "library")
        m = measure_in_process([&] { return library_upload(argument); });
    else
        m = measure_in_process([&] { return raw_upload(api_key, argument, "bench/large.bin"); });
    print("upload", impl.c_str(), 1, size, m);
    return m.ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    // The program's name plus exactly three arguments; run() relies on all three being present.
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s list FILES|upload PATH library|raw|curl\n", argv[0]);
        return 2;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const int rc = run(argv[1], argv[2], argv[3]);
    curl_global_cleanup();
    return rc;
}
