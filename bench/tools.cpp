// The four calls made by the library, by raw libcurl, by the curl command
// and by python3-requests, in rounds against one bench server, so that every
// figure has its baselines from the same run. One JSON line per call and
// maker: the median of the rounds.
//
//   ferncove_bench_tools ROUNDS PATH/TO/requests_calls.py
//
// The curl command's time includes starting the process, and it does not
// parse the JSON it gets; the Python script times its calls from inside.
#include "bench_server.hpp"
#include "names.hpp"
#include "raw_calls.hpp"

#include <curl/curl.h>
#include <ferncove.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

extern char **environ;

namespace {

using namespace ferncove_bench;
using clock_type = std::chrono::steady_clock;

// The bench server does not check the key; it is sent so that the requests carry the same header
// as real ones.
constexpr const char *api_key = "bench-key-0123456789abcdef";
constexpr uint64_t names_in_deletion = 10;
const std::string authorization = std::string("Authorization: Bearer ") + api_key;

// One operation in its three in-process and command-line forms. The two functions return true on
// success, and seconds_of() relies on that.
struct calls {
    std::function<bool()> library;
    std::function<bool()> raw;
    std::vector<std::string> curl_arguments; // after the common ones
};

// Runs a program found through PATH and waits for it; true only if it exited with status 0. With
// an output string, the child's standard output is appended to it, otherwise the child shares
// ours. The arguments are taken by value because argv needs pointers to writable text that lives
// until the spawn.
bool run_process(std::vector<std::string> args, std::string *output = nullptr) {
    std::vector<char *> argv;
    for (auto &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    int fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output != nullptr) {
        if (pipe(fds) != 0)
            return false;
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
    }
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (output != nullptr) {
        // While our copy of the write end is open, the loop below cannot reach end of file. If the
        // spawn failed, closing it ends the loop at once.
        close(fds[1]);
        char buffer[4096];
        ssize_t n;
        // Reads to the end before waiting: a child with more output than the pipe holds would
        // block on writing while we blocked in waitpid().
        while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
            output->append(buffer, static_cast<size_t>(n));
        close(fds[0]);
    }
    if (rc != 0)
        return false;
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal has no exit status and counts as failed.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::string> curl_command(const bench_server &server,
                                      const std::vector<std::string> &specific) {
    // With -f an HTTP status of 400 or more makes curl exit with an error, the same limit as in
    // the raw calls. The connection is redirected by --connect-to because this process's steering
    // does not reach into another program.
    std::vector<std::string> args{"curl",      "-sSf",           "-o",
                                  "/dev/null", "--connect-to",   server.route(),
                                  "--cacert",  server.ca_file(), "--connect-timeout",
                                  "10",        "--max-time",     "60"};
    args.insert(args.end(), specific.begin(), specific.end());
    return args;
}

// The deletion calls keep a reference to the names, so the list must outlive the returned map. The
// upload calls hold their own copy of the file's path.
std::map<std::string, calls> all_calls(const std::string &upload_file, const name_list &names) {
    std::map<std::string, calls> all;
    all["info"] = {[] {
                       ferncove_site_info info;
                       const bool ok = ferncove_info("benchsite", &info) == FERNCOVE_OK;
                       // The record is released only after a success, and within the timed call,
                       // so the release is part of the library's figure.
                       if (ok)
                           ferncove_free_info(&info);
                       return ok;
                   },
                   [] { return raw_info("benchsite"); },
                   {"https://ferncove.net/api/info?sitename=benchsite"}};
    all["list"] = {[] {
                       ferncove_filelist list;
                       const bool ok = ferncove_list(api_key, "100", &list) == FERNCOVE_OK;
                       if (ok)
                           ferncove_free_filelist(&list);
                       return ok;
                   },
                   [] { return raw_list(api_key, "100"); },
                   {"-H", authorization, "https://ferncove.net/api/list?path=100"}};
    std::vector<std::string> delete_args{"-H", authorization};
    for (uint64_t i = 0; i < names.count(); ++i) {
        delete_args.push_back("--data-urlencode");
        // For "name=content", curl encodes only what follows the first '=', so the brackets in the
        // field name stay as they are.
        delete_args.push_back(std::string("filenames[]=") + names.pointers()[i]);
    }
    delete_args.push_back("https://ferncove.net/api/delete");
    all["delete"] = {[&names] {
                         char *answer = nullptr;
                         const bool ok = ferncove_delete(api_key, names.pointers(), names.count(),
                                                         &answer) == FERNCOVE_OK;
                         // Starts as null, so it can be freed whether or not the call stored an
                         // answer.
                         std::free(answer);
                         return ok;
                     },
                     [&names] { return raw_delete(api_key, names.pointers(), names.count()); },
                     delete_args};
    all["upload"] = {
        [upload_file] {
            const char *local[] = {upload_file.c_str()};
            const char *dest[] = {"bench/page.html"};
            char *answer = nullptr;
            const bool ok = ferncove_upload(api_key, local, dest, 1, &answer) == FERNCOVE_OK;
            std::free(answer);
            return ok;
        },
        [upload_file] { return raw_upload(api_key, upload_file.c_str(), "bench/page.html"); },
        {"-H", authorization, "-F", "bench/page.html=@" + upload_file,
         "https://ferncove.net/api/upload"}};
    return all;
}

// A failed call ends the whole run, so that its time cannot slip into a median. exit() skips the
// destructors of main's locals, but the server still stops: its input pipe closes along with this
// process.
double seconds_of(const std::function<bool()> &call) {
    const auto start = clock_type::now();
    if (!call()) {
        std::fprintf(stderr, "bench tools: a call failed\n");
        std::exit(1);
    }
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Sorts its own copy. Five values give the third smallest; four give index 2, the upper of the two
// middle ones, with no averaging. An empty list gives 0.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void print(const std::string &op, const char *maker, const std::vector<double> &times) {
    std::printf(R"({"op":"%s","impl":"%s","rounds":%zu,"median_seconds":%.6f})"
                "\n",
                op.c_str(), maker, times.size(), median(times));
}

// The Python script's timings, as it prints them, for the report to read.
void run_python(const bench_server &server, const std::string &script, const std::string &file,
                int rounds) {
    std::string output;
    if (!run_process({"/usr/bin/python3", script, std::to_string(server.port()), server.ca_file(),
                      file, std::to_string(rounds)},
                     &output)) {
        std::fprintf(stderr, "bench tools: the Python script failed\n");
        std::exit(1);
    }
    // The script's output is embedded unquoted and must therefore be JSON itself. Trailing
    // newlines are cut to keep the result on one line; if nothing else was printed,
    // find_last_not_of() gives npos, and npos + 1 wraps to 0, an empty text.
    std::printf(R"({"impl":"python_requests","timings":%s})"
                "\n",
                output.substr(0, output.find_last_not_of('\n') + 1).c_str());
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s ROUNDS requests_calls.py\n", argv[0]);
        return 2;
    }
    // Text that is not a number becomes 0, and the loop below then makes no calls.
    const int rounds = std::atoi(argv[1]);
    // Done before the server object and any handle exist, as libcurl's global set-up should come
    // ahead of its other uses.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Has to exist before the first call, since its constructor steers the transfers to the local
    // port.
    const bench_server server;
    const temp_dir files;
    const std::string upload_file = files.write("page.html", std::string(4096, 'x'));
    // Declared before the map whose functions refer to it, and so destroyed after it.
    const name_list names(names_in_deletion);
    const auto all = all_calls(upload_file, names);

    // The map is sorted by key, so the order is delete, info, list, upload.
    for (const auto &[op, made] : all) {
        std::array<std::vector<double>, 3> times; // library, raw, curl command
        // Building the argument list falls within the timed call, along with the start of the
        // process and the wait for its end.
        const auto curl = [&] { return run_process(curl_command(server, made.curl_arguments)); };
        // Half the rounds start with the library and half with raw libcurl,
        // so that neither always follows the curl command's process start.
        for (int round = 0; round < rounds; ++round) {
            // With 4 rounds the library goes first in rounds 0 and 2, raw libcurl in 1 and 3. The
            // index follows the same choice, so slot 0 holds library times in either order.
            const bool library_first = round % 2 == 0;
            times[library_first ? 0 : 1].push_back(
                seconds_of(library_first ? made.library : made.raw));
            times[library_first ? 1 : 0].push_back(
                seconds_of(library_first ? made.raw : made.library));
            times[2].push_back(seconds_of(curl));
        }
        print(op, "library", times[0]);
        print(op, "raw", times[1]);
        print(op, "curl_command", times[2]);
    }
    // Runs last, against the same server and with the same file and number of rounds, while the
    // server object is still alive.
    run_python(server, argv[2], upload_file, rounds);
    curl_global_cleanup();
    return 0;
}
