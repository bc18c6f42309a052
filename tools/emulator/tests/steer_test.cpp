// The steering preload: it routes ferncove.net to the emulator when told to,
// keeps every TLS check, and leaves transfers alone when not told anything.
#include "fixture.hpp"

#include "certs.hpp"
#include "curl_owners.hpp"
#include "ferncove.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace emulator_test {
namespace {

using steer_test = emulator_fixture;

struct probe_run {
    int exit_code = -1;
    std::string output;
};

// Runs the probe, a C program linked with nothing but the library, with
// the preload in LD_PRELOAD and this process's steering variables.
probe_run run_probe_under_preload(const char *sitename) {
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

    int pipe_fds[2];
    EXPECT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    std::string program = PROBE_PATH, site = sitename;
    char *argv[] = {program.data(), site.data(), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, PROBE_PATH, &actions, nullptr, argv, envp.data());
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

TEST_F(steer_test, PreloadedProgramReachesTheEmulator) {
    const probe_run run = run_probe_under_preload("alpha");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.output, "hits 1\n");
    EXPECT_EQ(info("alpha").hits, 2);
}

TEST_F(steer_test, MalformedRouteFailsTheTransferInsteadOfReachingTheService) {
    for (const char *route : {"nonsense", "127.0.0.1", "127.0.0.1:", ":8443", "127.0.0.1:0",
                              "127.0.0.1:99999", "127.0.0.1:84x3"}) {
        SCOPED_TRACE(route);
        setenv("FERNCOVE_CONNECT_TO", route, 1);
        EXPECT_EQ(info("alpha").code, FERNCOVE_ERR_TRANSFER);
    }
    steer_to(*emulator);
    EXPECT_EQ(info("alpha").hits, 1);
}

TEST_F(steer_test, CertificatesAreStillChecked) {
    // The emulator's certificate is not signed by this CA.
    const std::filesystem::path other_ca = folder.path() / "other-ca.pem";
    std::ofstream(other_ca) << ferncove_test::certificate_authority("other CA").cert_pem();
    setenv("FERNCOVE_CAINFO", other_ca.c_str(), 1);
    EXPECT_EQ(info("alpha").code, FERNCOVE_ERR_TRANSFER);
    steer_to(*emulator);
    EXPECT_EQ(info("alpha").hits, 1);
}

using ferncove_test::easy_deleter;
using ferncove_test::slist_deleter;

size_t discard(char *, size_t size, size_t count, void *) {
    return size * count;
}

TEST_F(steer_test, UnsetVariablesLeaveTheTransferAlone) {
    const std::string route = "ferncove.net:443:127.0.0.1:" + std::to_string(emulator->port());
    unsetenv("FERNCOVE_CONNECT_TO");
    unsetenv("FERNCOVE_CAINFO");
    // This transfer routes and trusts by itself: with nothing to do, the
    // preload must neither replace nor drop those settings.
    std::unique_ptr<CURL, easy_deleter> handle(curl_easy_init());
    std::unique_ptr<curl_slist, slist_deleter> connect_to(
        curl_slist_append(nullptr, route.c_str()));
    curl_easy_setopt(handle.get(), CURLOPT_URL, "https://ferncove.net/api/info?sitename=alpha");
    curl_easy_setopt(handle.get(), CURLOPT_CONNECT_TO, connect_to.get());
    curl_easy_setopt(handle.get(), CURLOPT_CAINFO, emulator->ca_file().c_str());
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, discard);
    ASSERT_EQ(curl_easy_perform(handle.get()), CURLE_OK);
    long status = 0;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    EXPECT_EQ(status, 200);
}

} // namespace
} // namespace emulator_test
