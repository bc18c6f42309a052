// The steering preload: it routes ferncove.net to the emulator when told to,
// keeps every TLS check, leaves transfers alone when not told anything, and
// leaves every transfer to another host exactly as its program set it.
#include "fixture.hpp"

#include "certs.hpp"
#include "curl_owners.hpp"
#include "ferncove.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace emulator_test {
namespace {

using steer_test = emulator_fixture;

struct probe_run {
    int exit_code = -1;
    std::string output;
};

// Runs a program with the preload in LD_PRELOAD and this process's
// steering variables; gives back its exit code and what it wrote on
// stdout.
probe_run run_under_preload(std::vector<std::string> arguments) {
    std::vector<std::string> variables{std::string("LD_PRELOAD=") + STEER_PATH};
#ifdef PROBE_UNDER_ADDRESS_SANITIZER
    const char *asan_options = std::getenv("ASAN_OPTIONS");
    variables.push_back(std::string("ASAN_OPTIONS=") + (asan_options ? asan_options : "") +
                        ":verify_asan_link_order=0");
#endif
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const std::string variable = *entry;
        if (variable.rfind("LD_PRELOAD=", 0) != 0 && variable.rfind("ASAN_OPTIONS=", 0) != 0)
            variables.push_back(variable);
    }
    std::vector<char *> envp;
    for (auto &variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::vector<char *> argv;
    for (auto &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    int pipe_fds[2];
    EXPECT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    probe_run run;
    if (rc == 0) {
        char buffer[256];
        ssize_t n = 0;
        while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0)
            run.output.append(buffer, static_cast<size_t>(n));
        int status = 0;
        waitpid(pid, &status, 0);
        run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    close(pipe_fds[0]);
    return run;
}

// The probe, a C program linked with nothing but the library.
probe_run run_probe_under_preload(const char *sitename) {
    return run_under_preload({PROBE_PATH, sitename});
}

TEST_F(steer_test, PreloadedProgramReachesTheEmulator) {
    const probe_run run = run_probe_under_preload("alpha");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.output, "hits 1\n");
    EXPECT_EQ(info("alpha").hits, 2);
}

using ferncove_support::easy_ptr;
using ferncove_support::slist_ptr;

// What libcurl did with one transfer for the service.
struct attempt {
    CURLcode result = CURLE_OK;
    int sockets_asked_for = 0;
    int libcurl_texts = 0;
};

// Counts the sockets libcurl asks for and opens none, so nothing is ever
// sent anywhere, whatever the route.
curl_socket_t refuse_socket(void *asked, curlsocktype, curl_sockaddr *) {
    ++*static_cast<int *>(asked);
    return CURL_SOCKET_BAD;
}

int count_text(CURL *, curl_infotype, char *, size_t, void *texts) {
    ++*static_cast<int *>(texts);
    return 0;
}

// One transfer for the service under this process's steering variables.
// libcurl, verbose here, speaks as soon as a transfer starts (it reports
// the pinned address below before anything else), so a transfer that
// the preload stopped leaves no text and asked for no socket.
attempt try_service_transfer() {
    easy_ptr handle(curl_easy_init());
    // Pinned, so that no route could make the service's name go to DNS.
    slist_ptr pinned(curl_slist_append(nullptr, "ferncove.net:443:127.0.0.1"));
    curl_slist_append(pinned.get(), "emulator-1.test:8443:127.0.0.1");
    attempt seen;
    curl_opensocket_callback open_socket = refuse_socket;
    curl_debug_callback debug = count_text;
    curl_easy_setopt(handle.get(), CURLOPT_URL, "https://ferncove.net/api/info?sitename=alpha");
    curl_easy_setopt(handle.get(), CURLOPT_RESOLVE, pinned.get());
    curl_easy_setopt(handle.get(), CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(handle.get(), CURLOPT_OPENSOCKETDATA, &seen.sockets_asked_for);
    curl_easy_setopt(handle.get(), CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(handle.get(), CURLOPT_DEBUGFUNCTION, debug);
    curl_easy_setopt(handle.get(), CURLOPT_DEBUGDATA, &seen.libcurl_texts);
    seen.result = curl_easy_perform(handle.get());
    return seen;
}

TEST_F(steer_test, MalformedRouteFailsTheTransferBeforeLibcurlStarts) {
    for (const char *route : {"nonsense",
                              "127.0.0.1",
                              "127.0.0.1:",
                              ":8443",
                              ":",
                              "[]:443",
                              "[]:8443",
                              "[]",
                              "[::1]",
                              "[::1:8443",
                              "::1]:8443",
                              "::1:8443",
                              "[127.0.0.1]:443",
                              "[fe80::1%lo]:443",
                              "[::1]x:443",
                              "127.0.0.1:0",
                              "127.0.0.1:00000",
                              "127.0.0.1:65536",
                              "127.0.0.1:99999",
                              "127.0.0.1:84x3",
                              "127.0.0.1:+443",
                              "127.0.0.1:-1",
                              "127.0.0.1:443:",
                              " 127.0.0.1:443",
                              "127.0.0.1:443 ",
                              "127.0.0.1:443\n",
                              "127.0.0.256:443",
                              "1.2.3:443",
                              "1234:443",
                              "ho st:443",
                              "user@host:443",
                              "host/x:443",
                              "a..b:443",
                              ".host:443",
                              "host.:443",
                              "-host:443",
                              "host-:443",
                              "under_score:443",
                              "a:b:443"}) {
        SCOPED_TRACE(route);
        setenv("FERNCOVE_CONNECT_TO", route, 1);
        const attempt seen = try_service_transfer();
        EXPECT_EQ(seen.result, CURLE_BAD_FUNCTION_ARGUMENT);
        EXPECT_EQ(seen.sockets_asked_for, 0);
        EXPECT_EQ(seen.libcurl_texts, 0);
        EXPECT_EQ(info("alpha").code, FERNCOVE_ERR_TRANSFER);
    }
    steer_to(*emulator);
    EXPECT_EQ(info("alpha").hits, 1);
}

// The same watch sees a transfer that goes on: well-formed routes reach
// libcurl, which asks for a socket (refused) to the routed address.
TEST_F(steer_test, WellFormedRoutesReachLibcurl) {
    for (const char *route : {"127.0.0.1:1", "127.0.0.1:65535", "[::1]:1", "localhost:443",
                              "emulator-1.test:8443", "emulator-1.test:08443"}) {
        SCOPED_TRACE(route);
        setenv("FERNCOVE_CONNECT_TO", route, 1);
        const attempt seen = try_service_transfer();
        EXPECT_EQ(seen.result, CURLE_COULDNT_CONNECT);
        EXPECT_GT(seen.libcurl_texts, 0);
        EXPECT_GE(seen.sockets_asked_for, 1);
    }
}

TEST_F(steer_test, CertificatesAreStillChecked) {
    // The emulator's certificate is not signed by this CA.
    const std::filesystem::path other_ca = folder.path() / "other-ca.pem";
    std::ofstream(other_ca) << ferncove_support::certificate_authority("other CA").cert_pem();
    setenv("FERNCOVE_CAINFO", other_ca.c_str(), 1);
    EXPECT_EQ(info("alpha").code, FERNCOVE_ERR_TRANSFER);
    steer_to(*emulator);
    EXPECT_EQ(info("alpha").hits, 1);
}

size_t discard(char *, size_t size, size_t count, void *) {
    return size * count;
}

TEST_F(steer_test, UnsetVariablesLeaveTheTransferAlone) {
    const std::string route = "ferncove.net:443:127.0.0.1:" + std::to_string(emulator->port());
    unsetenv("FERNCOVE_CONNECT_TO");
    unsetenv("FERNCOVE_CAINFO");
    // This transfer routes and trusts by itself: with nothing to do, the
    // preload must neither replace nor drop those settings.
    easy_ptr handle(curl_easy_init());
    slist_ptr connect_to(curl_slist_append(nullptr, route.c_str()));
    curl_easy_setopt(handle.get(), CURLOPT_URL, "https://ferncove.net/api/info?sitename=alpha");
    curl_easy_setopt(handle.get(), CURLOPT_CONNECT_TO, connect_to.get());
    curl_easy_setopt(handle.get(), CURLOPT_CAINFO, emulator->ca_file().c_str());
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, discard);
    ASSERT_EQ(curl_easy_perform(handle.get()), CURLE_OK);
    long status = 0;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    EXPECT_EQ(status, 200);
}

// A CA folder on the transfer (the system's, say) is not trusted beside the
// given file: here the folder holds the emulator's CA and the file another.
TEST_F(steer_test, OnlyTheGivenCaFileIsTrusted) {
    const std::filesystem::path ca_folder = folder.path() / "ca-folder";
    std::filesystem::create_directory(ca_folder);
    const std::string emulator_ca = file_content(emulator->ca_file());
    const ferncove_support::x509_ptr cert = ferncove_support::parse_cert(emulator_ca);
    char hashed_name[16];
    std::snprintf(hashed_name, sizeof hashed_name, "%08lx.0", X509_subject_name_hash(cert.get()));
    std::ofstream(ca_folder / hashed_name) << emulator_ca;
    const std::filesystem::path other_ca = folder.path() / "other-ca.pem";
    std::ofstream(other_ca) << ferncove_support::certificate_authority("other CA").cert_pem();
    const auto transfer_with_ca_folder = [&] {
        easy_ptr handle(curl_easy_init());
        curl_easy_setopt(handle.get(), CURLOPT_URL, "https://ferncove.net/api/info?sitename=alpha");
        curl_easy_setopt(handle.get(), CURLOPT_CAINFO, other_ca.c_str());
        curl_easy_setopt(handle.get(), CURLOPT_CAPATH, ca_folder.c_str());
        curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, discard);
        return curl_easy_perform(handle.get());
    };

    setenv("FERNCOVE_CAINFO", other_ca.c_str(), 1);
    EXPECT_EQ(transfer_with_ca_folder(), CURLE_PEER_FAILED_VERIFICATION);
    // Without the preload's CA file, the folder is the transfer's own to
    // use, and it trusts the emulator.
    unsetenv("FERNCOVE_CAINFO");
    EXPECT_EQ(transfer_with_ca_folder(), CURLE_OK);
}

} // namespace
} // namespace emulator_test

namespace emulator_test {
namespace {

// Another HTTPS host on loopback, other.test, with a CA of its own: a
// second emulator serving site "gamma", which the first does not have.
class another_host : public emulator_fixture {
  protected:
    void SetUp() override {
        emulator_fixture::SetUp();
        const ferncove_support::certificate_authority ca("other.test CA");
        const ferncove_support::pem_pair leaf = ca.issue({"other.test", {"other.test"}});
        other_ca = folder.path() / "other-ca.pem";
        std::ofstream(other_ca) << ca.cert_pem();
        std::ofstream(folder.path() / "other.pem") << leaf.cert_pem;
        std::ofstream(folder.path() / "other-key.pem") << leaf.key_pem;
        other = std::make_unique<emulator_process>(
            std::vector<std::string>{
                "--state", (folder.path() / "other-state").string(), "--port", "0", "--add-site",
                "gamma", "--cert", (folder.path() / "other.pem").string(), "--key",
                (folder.path() / "other-key.pem").string(), "--ca", other_ca.string()},
            folder.path() / "other.log");
        other_route = "other.test:443:127.0.0.1:" + std::to_string(other->port());
    }
    void TearDown() override {
        EXPECT_EQ(other->stop(SIGTERM), 0);
        emulator_fixture::TearDown();
    }

    // Where curl says a transfer went, one line per URL: status, address.
    std::string written_out() const { return "%{http_code} %{remote_ip}:%{remote_port}\n"; }
    std::string at_service() const {
        return "200 127.0.0.1:" + std::to_string(emulator->port()) + "\n";
    }
    std::string at_other() const { return "200 127.0.0.1:" + std::to_string(other->port()) + "\n"; }

    std::filesystem::path other_ca;
    std::string other_route;
    std::unique_ptr<emulator_process> other;
};

const char *const service_info = "https://ferncove.net/api/info?sitename=alpha";
const char *const other_info = "https://other.test/api/info?sitename=gamma";

std::vector<std::string> sorted_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

long status_of(CURL *handle, const char *url, CURLcode &result) {
    curl_easy_setopt(handle, CURLOPT_URL, url);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discard);
    result = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

// One handle in turn to the other host, the service and the other host
// again: the service's transfer is steered in between, and the other
// host's run each time with the program's own route and CA.
TEST_F(another_host, OtherHostsKeepTheProgramsOwnRouteAndCa) {
    easy_ptr handle(curl_easy_init());
    slist_ptr route(curl_slist_append(nullptr, other_route.c_str()));
    curl_easy_setopt(handle.get(), CURLOPT_CONNECT_TO, route.get());
    curl_easy_setopt(handle.get(), CURLOPT_CAINFO, other_ca.c_str());
    CURLcode result = CURLE_OK;
    for (const char *url : {other_info, service_info, other_info}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(status_of(handle.get(), url, result), 200);
        EXPECT_EQ(result, CURLE_OK);
    }
    EXPECT_EQ(info("alpha").hits, 2);
}

// The service's CA is given to the service's transfer alone: the same
// handle, sent on to the other host without a CA of its own, trusts only
// the system's, which do not know the other host's.
TEST_F(another_host, TheServicesCaDoesNotStayOnTheHandle) {
    easy_ptr handle(curl_easy_init());
    slist_ptr route(curl_slist_append(nullptr, other_route.c_str()));
    curl_easy_setopt(handle.get(), CURLOPT_CONNECT_TO, route.get());
    CURLcode result = CURLE_OK;
    EXPECT_EQ(status_of(handle.get(), service_info, result), 200);
    status_of(handle.get(), other_info, result);
    EXPECT_EQ(result, CURLE_PEER_FAILED_VERIFICATION);
}

// Runs the handle's transfer alone on a multi handle, then takes it off.
CURLcode run_on_multi(CURL *handle) {
    std::unique_ptr<CURLM, CURLMcode (*)(CURLM *)> multi(curl_multi_init(), curl_multi_cleanup);
    if (curl_multi_add_handle(multi.get(), handle) != CURLM_OK)
        return CURLE_FAILED_INIT;
    int running = 1;
    while (running > 0) {
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK ||
            curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK)
            break;
    }
    CURLcode result = CURLE_FAILED_INIT;
    int left = 0;
    while (const CURLMsg *message = curl_multi_info_read(multi.get(), &left)) {
        if (message->msg == CURLMSG_DONE)
            result = message->data.result;
    }
    curl_multi_remove_handle(multi.get(), handle);
    return result;
}

// Through the multi interface, the service's transfer is steered when the
// handle is added, and the handle is given back as its program set it when
// taken off: the other host then works with the program's own route and
// CA, on the multi interface or not.
TEST_F(another_host, MultiHandlesAreSteeredAndGivenBack) {
    easy_ptr handle(curl_easy_init());
    slist_ptr route(curl_slist_append(nullptr, other_route.c_str()));
    curl_easy_setopt(handle.get(), CURLOPT_CONNECT_TO, route.get());
    curl_easy_setopt(handle.get(), CURLOPT_CAINFO, other_ca.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, discard);
    for (const char *url : {service_info, other_info, service_info}) {
        SCOPED_TRACE(url);
        curl_easy_setopt(handle.get(), CURLOPT_URL, url);
        EXPECT_EQ(run_on_multi(handle.get()), CURLE_OK);
        long status = 0;
        curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
        EXPECT_EQ(status, 200);
    }
    CURLcode result = CURLE_OK;
    EXPECT_EQ(status_of(handle.get(), other_info, result), 200);
    EXPECT_EQ(info("alpha").hits, 3);
}

// A URL given in parts (CURLOPT_CURLU, which libcurl takes over
// CURLOPT_URL) is the one that decides, read as the transfer starts.
TEST_F(another_host, UrlPartsDecide) {
    easy_ptr handle(curl_easy_init());
    slist_ptr route(curl_slist_append(nullptr, other_route.c_str()));
    curl_easy_setopt(handle.get(), CURLOPT_CONNECT_TO, route.get());
    curl_easy_setopt(handle.get(), CURLOPT_CAINFO, other_ca.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, discard);
    std::unique_ptr<CURLU, void (*)(CURLU *)> parts(curl_url(), curl_url_cleanup);
    curl_easy_setopt(handle.get(), CURLOPT_URL, other_info);
    curl_easy_setopt(handle.get(), CURLOPT_CURLU, parts.get());
    for (const char *url : {service_info, other_info, service_info}) {
        SCOPED_TRACE(url);
        ASSERT_EQ(curl_url_set(parts.get(), CURLUPART_URL, url, 0), CURLUE_OK);
        EXPECT_EQ(curl_easy_perform(handle.get()), CURLE_OK);
        long status = 0;
        curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
        EXPECT_EQ(status, 200);
    }
    EXPECT_EQ(info("alpha").hits, 3);
}

// Debian's curl, a program that knows nothing of the preload, run under
// it: the other host works with curl's own --cacert and --connect-to, one
// transfer at a time or in parallel (the multi interface), and the
// service's host is reached at the emulator, in parallel too.
TEST_F(another_host, CurlUnderThePreload) {
    const std::vector<std::string> own_settings{"--connect-to", other_route, "--cacert",
                                                other_ca.string()};
    struct curl_case {
        bool parallel;
        std::vector<std::string> urls;
        std::string written;
    };
    const std::vector<curl_case> cases = {
        {false, {other_info}, at_other()},
        {true, {other_info, other_info}, at_other() + at_other()},
        {false, {service_info}, at_service()},
        {true, {service_info, service_info}, at_service() + at_service()},
        {true, {other_info, service_info}, at_other() + at_service()},
    };
    for (const curl_case &c : cases) {
        std::vector<std::string> arguments{CURL_PROGRAM, "--silent", "--show-error", "--write-out",
                                           written_out()};
        arguments.insert(arguments.end(), own_settings.begin(), own_settings.end());
        if (c.parallel)
            arguments.push_back("--parallel");
        for (const std::string &url : c.urls)
            arguments.insert(arguments.end(), {"--output", "/dev/null", url});
        SCOPED_TRACE(::testing::PrintToString(arguments));
        const probe_run run = run_under_preload(arguments);
        EXPECT_EQ(run.exit_code, 0);
        // In parallel, each line is written as its transfer ends.
        EXPECT_EQ(sorted_lines(run.output), sorted_lines(c.written));
    }
}

// However the URL names the service's host, with any port, with the
// interface one at a time or in parallel, and through a proxy the program
// names, the transfer reaches the emulator. Each name is first pinned to
// a loopback port where nothing is served, and the proxy is a loopback
// port where nothing is served, so that an unsteered transfer fails here,
// on loopback, rather than reach any real address.
TEST_F(another_host, EveryUrlForTheServiceReachesTheEmulator) {
    const std::vector<std::string> pinned{"--resolve", "ferncove.net:443:127.0.0.1",
                                          "--resolve", "ferncove.net:8443:127.0.0.1",
                                          "--resolve", "ferncove.net.:443:127.0.0.1"};
    const std::vector<std::vector<std::string>> ways{
        {}, {"--parallel"}, {"--proxy", "http://127.0.0.1:1"}};
    for (const char *url : {"https://ferncove.net/api/info?sitename=alpha",
                            "https://FerncoVE.NET/api/info?sitename=alpha",
                            "https://ferncove.net:8443/api/info?sitename=alpha",
                            "https://user@ferncove.net/api/info?sitename=alpha",
                            "https://ferncove.net./api/info?sitename=alpha"}) {
        for (const auto &way : ways) {
            std::vector<std::string> arguments{CURL_PROGRAM, "--silent",    "--output",
                                               "/dev/null",  "--write-out", written_out()};
            arguments.insert(arguments.end(), pinned.begin(), pinned.end());
            arguments.insert(arguments.end(), way.begin(), way.end());
            arguments.push_back(url);
            SCOPED_TRACE(::testing::PrintToString(arguments));
            const probe_run run = run_under_preload(arguments);
            EXPECT_EQ(run.exit_code, 0);
            EXPECT_EQ(run.output, at_service());
        }
    }
    // The proxy is the program's own for any other host.
    const probe_run through_proxy = run_under_preload(
        {CURL_PROGRAM, "--silent", "--output", "/dev/null", "--connect-to", other_route, "--cacert",
         other_ca.string(), "--proxy", "http://127.0.0.1:1", other_info});
    EXPECT_EQ(through_proxy.exit_code, 7); // could not connect, to the proxy
}

} // namespace
} // namespace emulator_test
