// ferncove-emulator: a local stand-in for the Ferncove service, answering its
// HTTPS API on a loopback address for development and tests.
#include "base/failures.hpp"
#include "base/name_checks.hpp"
#include "http/api.hpp"
#include "http/preview.hpp"
#include "net/front_door.hpp"
#include "net/listener.hpp"
#include "net/loopback.hpp"
#include "net/tls_files.hpp"
#include "service_rules.hpp"
#include "start_up.hpp"
#include "store/site_store.hpp"

#include <CLI/CLI.hpp>
#include <httplib.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using namespace ferncove_emulator;

namespace {

// Requests still running when a signal comes get this long to end.
constexpr auto stop_grace = std::chrono::seconds(3);

struct options {
    fs::path state;
    uint64_t max_request_bytes = ferncove_support::largest_request_body;
    std::string host = "127.0.0.1";
    int port = 8443;
    std::vector<std::string> sites;     // NAME:KEYFILE
    std::vector<std::string> new_sites; // NAME
    std::optional<int> preview_port;
    fs::path cert, key, ca;
    unsigned stall_seconds = 10;
    unsigned request_seconds = 300;
    size_t connections_per_address = 256;
};

const CLI::Validator loopback_only(
    [](const std::string &host) {
        return is_loopback_address(host.c_str())
                   ? std::string()
                   : "the emulator listens only on a loopback address (127.x.x.x or ::1)";
    },
    "LOOPBACK");

constexpr const char *site_name_rule = "a site name is 1 to 32 letters, digits, '-' or '_'";

const CLI::Validator site_and_key_file(
    [](const std::string &value) {
        const size_t colon = value.find(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == value.size())
            return std::string("expected NAME:KEYFILE");
        return is_valid_site_name(value.substr(0, colon)) ? std::string()
                                                          : std::string(site_name_rule);
    },
    "NAME:KEYFILE");

// Checked while the command line is read, before anything is written.
const CLI::Validator site_name(
    [](const std::string &name) {
        return is_valid_site_name(name) ? std::string() : std::string(site_name_rule);
    },
    "NAME");

void describe(CLI::App &app, options &chosen) {
    app.set_version_flag("--version", "ferncove-emulator " FERNCOVE_EMULATOR_VERSION);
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
                   "Add site NAME with a new random key, written to STATE/keys/NAME.key")
        ->check(site_name);
    app.add_option("--preview-port", chosen.preview_port,
                   "Also show the sites, read-only, over plain HTTP on this port (0 picks a "
                   "free one), each at http://NAME.localhost:PORT/ and on a free port of its "
                   "own, http://127.0.0.1:SITE_PORT/")
        ->check(CLI::Range(0, 65535));
    app.add_option("--stall-seconds", chosen.stall_seconds,
                   "A request whose body stops arriving, or whose answer is not taken, for this "
                   "long is ended")
        ->check(CLI::Range(1u, 86400u))
        ->capture_default_str();
    app.add_option("--request-seconds", chosen.request_seconds,
                   "The longest a request may take, from the connection's wait for it to the "
                   "end of its answer")
        ->check(CLI::Range(1u, 86400u))
        ->capture_default_str();
    app.add_option("--connections-per-address", chosen.connections_per_address,
                   "Open connections from one client address to each server; more are closed "
                   "at once")
        ->check(CLI::Range(size_t{1}, size_t{1} << 20))
        ->capture_default_str();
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

// Adds and registers the sites of the command line, then names the key
// file of every site the emulator serves, those of earlier starts too.
void set_up_sites(site_store &store, const options &chosen) {
    for (const auto &value : chosen.sites) {
        const size_t colon = value.find(':');
        store.register_site(value.substr(0, colon), value.substr(colon + 1));
    }
    for (const auto &name : chosen.new_sites)
        store.add_site(name);
    for (const auto &[name, key_file] : store.key_files())
        std::printf("site %s key-file=%s\n", name.c_str(), shell_quoted(key_file.string()).c_str());
}

tls_files certificate_files(const options &chosen) {
    if (!chosen.cert.empty())
        return {chosen.cert, chosen.key, fs::absolute(chosen.ca)};
    return ensure_own_certificate(chosen.state);
}

sigset_t shutdown_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Whether every listener ended within the grace period.
bool ended_in_time(const std::atomic<size_t> &running) {
    const auto deadline = std::chrono::steady_clock::now() + stop_grace;
    while (running > 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A site's preview on a port of its own, and its NAME.localhost address.
struct site_preview_address {
    std::string site;
    std::string own;       // http://127.0.0.1:SITE_PORT/
    std::string localhost; // http://name.localhost:PORT/
};

// What to paste into a shell to point the tools and the library at this
// emulator, then the preview's address and each site's, and last the line
// scripts wait for.
// Without the preload the variables would steer nothing, and a program
// would take the emulator's key to the real service: then no export line
// is printed, only why.
void announce(const std::string &address, const fs::path &ca,
              std::optional<std::string> preview_address,
              const std::vector<site_preview_address> &site_previews) {
    const steering_search preload = find_steering_preload();
    if (preload.found) {
        std::printf("export FERNCOVE_CONNECT_TO=%s\n", shell_quoted(address).c_str());
        std::printf("export FERNCOVE_CAINFO=%s\n", shell_quoted(ca.string()).c_str());
        std::printf("export LD_PRELOAD=%s\n", shell_quoted(preload.found->string()).c_str());
    } else {
        std::printf("# %s: no export lines, since without the preload they would send "
                    "programs to the real service\n",
                    preload.failure.c_str());
    }
    if (preview_address)
        std::printf("preview http://%s\n", preview_address->c_str());
    for (const auto &site : site_previews)
        std::printf("site-preview %s %s %s\n", site.site.c_str(), site.own.c_str(),
                    site.localhost.c_str());
    std::printf("listening %s ca=%s\n", address.c_str(), ca.c_str());
    std::fflush(stdout);
}

// Serves until SIGINT or SIGTERM, or until a server fails. The signals are
// blocked in every thread and taken here with sigwait, so stopping the
// servers happens in ordinary code rather than in a signal handler.
// Requests still running after a short while (a body still arriving, a
// client that stalls) do not keep the process: it ends without them,
// though never in the middle of a change to a site, and what they staged
// is removed at the next start.
int serve_until_signalled(const std::vector<front_door *> &servers, site_store &store,
                          const std::function<void()> &announce_ready) {
    const sigset_t signals = shutdown_signals();
    std::atomic<bool> stopping{false};
    std::atomic<bool> failed{false};
    std::atomic<size_t> running{servers.size()};
    std::vector<std::thread> listeners;
    for (auto *server : servers) {
        listeners.emplace_back([&, server] {
            server->run();
            if (!stopping.exchange(true)) {
                failed = true;
                kill(getpid(), SIGTERM); // wakes the sigwait below
            }
            --running;
        });
    }
    // Announced only once accepting, so that a script that waits for the
    // announcement and then signals finds servers that can be stopped.
    const auto all_running = [&] {
        return std::all_of(servers.begin(), servers.end(),
                           [](const front_door *server) { return server->is_running(); });
    };
    while (!all_running() && !failed)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!failed)
        announce_ready();

    int signal_number = 0;
    sigwait(&signals, &signal_number);
    stopping = true;
    for (auto *server : servers)
        server->stop();
    if (!ended_in_time(running)) {
        store.hold_still();
        log_line("stopped, with requests still running cut short");
        std::fflush(stdout);
        std::_Exit(0);
    }
    for (auto &listener : listeners)
        listener.join();
    log_line(failed ? "server failed" : "stopped");
    return failed ? 1 : 0;
}

using plain_server = handed_server<httplib::Server>;
using tls_server = handed_server<httplib::SSLServer>;

template <typename Server>
door_handler handled_by(Server &server, std::function<bool(const httplib::Request &)> refuses) {
    return {std::move(refuses),
            [&server](httplib::Stream &stream, bool close) { return server.handle(stream, close); },
            {}};
}

// A connection carries one request after another, for as long as its front
// door keeps it, so that a client's handshake serves many requests; the
// answers' Keep-Alive header tells the door's limits (an idle connection
// waits for its next head as long as for a first one). A refused request's
// connection carries no other: its body is never read.
void say_kept_alive(httplib::Server &server, const door_limits &limits) {
    server.set_keep_alive_max_count(limits.requests_per_connection);
    server.set_keep_alive_timeout(
        std::chrono::duration_cast<std::chrono::seconds>(limits.head_time).count());
}

door_limits limits_of(const options &chosen) {
    door_limits limits;
    limits.stall_time = std::chrono::seconds(chosen.stall_seconds);
    limits.request_time = std::chrono::seconds(chosen.request_seconds);
    limits.body_bytes = chosen.max_request_bytes;
    limits.connections_per_address = chosen.connections_per_address;
    return limits;
}

// A preview server and the door in front of it. Nothing there takes a
// body: a request with one is answered without reading it.
struct preview_listener {
    std::unique_ptr<plain_server> server = std::make_unique<plain_server>();
    std::unique_ptr<front_door> door;
    int port = 0;

    preview_listener(door_limits limits, const std::string &host, int wanted_port,
                     const std::function<void(httplib::Server &)> &install) {
        install(*server);
        say_kept_alive(*server, limits);
        door = std::make_unique<front_door>(
            handled_by(*server, [](const httplib::Request &) { return true; }), nullptr, limits);
        port = door->bind(host, wanted_port);
    }
};

// The preview's own port, and a free port of each site's own; each site's
// address is added to `addresses`.
std::vector<std::unique_ptr<preview_listener>>
preview_listeners(const options &chosen, const std::vector<std::string> &sites,
                  std::vector<site_preview_address> &addresses) {
    std::vector<std::unique_ptr<preview_listener>> listeners;
    door_limits site_limits = limits_of(chosen);
    site_limits.workers = 2; // one site's pages, for one person's browser
    site_ports own_ports;
    for (const auto &site : sites) {
        listeners.push_back(std::make_unique<preview_listener>(
            site_limits, chosen.host, 0,
            [&](httplib::Server &server) { install_site_preview(server, chosen.state, site); }));
        own_ports[site] = listeners.back()->port;
    }
    listeners.insert(listeners.begin(), std::make_unique<preview_listener>(
                                            limits_of(chosen), chosen.host, *chosen.preview_port,
                                            [&](httplib::Server &server) {
                                                install_preview(server, chosen.state, own_ports);
                                            }));
    const int port = listeners.front()->port;
    for (const auto &site : sites)
        addresses.push_back({site,
                             "http://" + printable_address(chosen.host, own_ports[site]) + "/",
                             site_origin(site, std::to_string(port))});
    return listeners;
}

int run(const options &chosen) {
    fs::create_directories(chosen.state);
    check_state_is_writable(chosen.state);
    site_store store(chosen.state);
    set_up_sites(store, chosen);
    const tls_files tls = certificate_files(chosen);

    tls_server server(tls.cert.c_str(), tls.key.c_str());
    if (!server.is_valid()) {
        std::fprintf(stderr, "ferncove-emulator: cannot use %s with %s\n", tls.cert.c_str(),
                     tls.key.c_str());
        return 1;
    }
    server.set_payload_max_length(chosen.max_request_bytes);
    install_api(server, store, chosen.max_request_bytes);
    server.set_request_setup(prepare_api_request);
    const auto refused = [&store, &chosen](const httplib::Request &request) {
        return refused_before_body(request, store, chosen.max_request_bytes);
    };
    const door_limits api_limits = limits_of(chosen);
    say_kept_alive(server, api_limits);
    door_handler api_handler = handled_by(server, refused);
    // One line per API connection, so that a client's reuse of its
    // connections can be counted from the log.
    api_handler.accepted = [](const std::string &peer) { write_log("connection " + peer); };
    front_door api_door(std::move(api_handler), server.ssl_context(), api_limits);
    const int port = api_door.bind(chosen.host, chosen.port);
    std::vector<front_door *> servers{&api_door};

    std::vector<std::unique_ptr<preview_listener>> previews;
    std::optional<std::string> preview_address;
    std::vector<site_preview_address> site_previews;
    if (chosen.preview_port) {
        std::vector<std::string> sites;
        for (const auto &[name, key_file] : store.key_files())
            sites.push_back(name);
        previews = preview_listeners(chosen, sites, site_previews);
        preview_address = printable_address(chosen.host, previews.front()->port);
        for (const auto &preview : previews)
            servers.push_back(preview->door.get());
    }
    const std::string address = printable_address(chosen.host, port);
    return serve_until_signalled(
        servers, store, [&] { announce(address, tls.ca, preview_address, site_previews); });
}

// Reads the command line; an exit code when the program is to end at once
// (help and version: 0; any usage error: 1).
std::optional<int> read_command_line(CLI::App &app, int argc, char **argv, options &chosen) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        return app.exit(error) == 0 ? 0 : 1;
    }
    // Every path printed or remembered is absolute, whatever folder the
    // emulator was started from.
    chosen.state = fs::absolute(chosen.state);
    return std::nullopt;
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
    try {
        if (const auto exit_code = read_command_line(app, argc, argv, chosen))
            return *exit_code;
        return run(chosen);
    } catch (const std::exception &failure) {
        std::fprintf(stderr, "ferncove-emulator: %s\n", failure.what());
        return 1;
    }
}
