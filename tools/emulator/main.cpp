// ferncove-emulator: a local stand-in for the Ferncove service, answering its
// HTTPS API on a loopback address for development and tests.
#include "api.hpp"
#include "checks.hpp"
#include "site_store.hpp"
#include "tls_files.hpp"

#include <CLI/CLI.hpp>
#include <httplib.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace ferncove_emulator;

namespace {

// Requests still running when a signal comes get this long to end.
constexpr auto stop_grace = std::chrono::seconds(3);

struct options {
    fs::path state;
    uint64_t max_request_bytes = uint64_t{64} << 20;
    std::string host = "127.0.0.1";
    int port = 8443;
    std::vector<std::string> sites;     // NAME:KEYFILE
    std::vector<std::string> new_sites; // NAME
    fs::path cert, key, ca;
};

const CLI::Validator loopback_only(
    [](const std::string &host) {
        return is_loopback_address(host.c_str())
                   ? std::string()
                   : "the emulator listens only on a loopback address (127.x.x.x or ::1)";
    },
    "LOOPBACK");

const CLI::Validator site_and_key_file(
    [](const std::string &value) {
        const size_t colon = value.find(':');
        return colon != std::string::npos && colon > 0 && colon + 1 < value.size()
                   ? std::string()
                   : "expected NAME:KEYFILE";
    },
    "NAME:KEYFILE");

void describe(CLI::App &app, options &chosen) {
    app.add_option("--state", chosen.state, "Folder holding the sites, files and certificate")
        ->required();
    app.add_option("--host", chosen.host, "Loopback address to listen on")
        ->check(loopback_only)
        ->capture_default_str();
    app.add_option("--port", chosen.port, "Port to listen on; 0 picks a free one")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    app.add_option("--max-request-bytes", chosen.max_request_bytes,
                   "Largest request body accepted, declared or chunked")
        ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 40))
        ->capture_default_str();
    app.add_option("--site", chosen.sites,
                   "Serve site NAME with the API key held in KEYFILE (remembered in the state)")
        ->check(site_and_key_file);
    app.add_option("--add-site", chosen.new_sites,
                   "Add site NAME with a new random key, written to STATE/keys/NAME.key");
    auto *cert = app.add_option("--cert", chosen.cert, "Server certificate (PEM) to present")
                     ->check(CLI::ExistingFile);
    auto *key =
        app.add_option("--key", chosen.key, "Its private key (PEM)")->check(CLI::ExistingFile);
    auto *ca = app.add_option("--ca", chosen.ca, "The CA certificate clients are to trust")
                   ->check(CLI::ExistingFile);
    cert->needs(key, ca);
    key->needs(cert, ca);
    ca->needs(cert, key);
}

void set_up_sites(site_store &store, const options &chosen) {
    for (const auto &value : chosen.sites) {
        const size_t colon = value.find(':');
        store.register_site(value.substr(0, colon), value.substr(colon + 1));
    }
    for (const auto &name : chosen.new_sites) {
        const fs::path key_file = store.add_site(name);
        std::printf("site %s key-file=%s\n", name.c_str(), key_file.c_str());
    }
}

tls_files certificate_files(const options &chosen) {
    if (!chosen.cert.empty())
        return {chosen.cert, chosen.key, fs::absolute(chosen.ca)};
    return ensure_own_certificate(chosen.state);
}

std::string printable_address(const std::string &host, int port) {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

int bind(httplib::Server &server, const options &chosen) {
    if (chosen.port == 0)
        return server.bind_to_any_port(chosen.host);
    return server.bind_to_port(chosen.host, chosen.port) ? chosen.port : -1;
}

sigset_t shutdown_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

bool ended_in_time(const std::atomic<bool> &finished) {
    const auto deadline = std::chrono::steady_clock::now() + stop_grace;
    while (!finished) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Serves until SIGINT or SIGTERM. The signals are blocked in every thread
// and taken here with sigwait, so stopping the server happens in ordinary
// code rather than in a signal handler. Requests still running after a
// short while (a body still arriving, a client that stalls) do not keep
// the process: it ends without them, though never in the middle of a
// change to a site, and what they staged is removed at the next start.
int serve_until_signalled(httplib::Server &server, site_store &store, const std::string &address,
                          const fs::path &ca) {
    const sigset_t signals = shutdown_signals();
    std::atomic<bool> stopping{false};
    std::atomic<bool> finished{false};
    std::thread listener([&] {
        server.listen_after_bind();
        finished = true;
        if (!stopping)
            kill(getpid(), SIGTERM); // wakes the sigwait below
    });
    // Announced only once accepting, so that a script that waits for this
    // line and then signals finds a server that can be stopped.
    while (!server.is_running() && !finished)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::printf("listening %s ca=%s\n", address.c_str(), ca.c_str());
    std::fflush(stdout);

    int signal_number = 0;
    sigwait(&signals, &signal_number);
    const bool failed = finished.load();
    stopping = true;
    server.stop();
    if (!ended_in_time(finished)) {
        store.hold_still();
        std::fprintf(stderr, "ferncove-emulator: stopped, with requests still running cut short\n");
        std::fflush(stdout);
        std::_Exit(0);
    }
    listener.join();
    std::fprintf(stderr, "ferncove-emulator: %s\n", failed ? "server failed" : "stopped");
    return failed ? 1 : 0;
}

int run(const options &chosen) {
    fs::create_directories(chosen.state);
    site_store store(chosen.state);
    set_up_sites(store, chosen);
    const tls_files tls = certificate_files(chosen);

    httplib::SSLServer server(tls.cert.c_str(), tls.key.c_str());
    if (!server.is_valid()) {
        std::fprintf(stderr, "ferncove-emulator: cannot use %s with %s\n", tls.cert.c_str(),
                     tls.key.c_str());
        return 1;
    }
    server.set_payload_max_length(chosen.max_request_bytes);
    install_api(server, store, chosen.max_request_bytes);
    const int port = bind(server, chosen);
    if (port <= 0) {
        std::fprintf(stderr, "ferncove-emulator: cannot listen on %s\n",
                     printable_address(chosen.host, chosen.port).c_str());
        return 1;
    }
    return serve_until_signalled(server, store, printable_address(chosen.host, port), tls.ca);
}

} // namespace

int main(int argc, char **argv) {
    // One malloc arena for all of httplib's worker threads: with one arena
    // per thread, each kept the peak of the requests it had served (a
    // site's record, a listing), and the whole grew by tens of MiB.
    mallopt(M_ARENA_MAX, 1);
    // Blocked before any thread starts, so that every thread inherits it.
    const sigset_t signals = shutdown_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    CLI::App app("Local emulator of the Ferncove service API, on loopback only",
                 "ferncove-emulator");
    options chosen;
    describe(app, chosen);
    CLI11_PARSE(app, argc, argv);
    try {
        return run(chosen);
    } catch (const std::exception &failure) {
        std::fprintf(stderr, "ferncove-emulator: %s\n", failure.what());
        return 1;
    }
}
