// What the emulator checks and prints as it starts, and the options of its
// listening sockets.
#include "fixture.hpp"

#include "ferncove.h"
#include "start_up.hpp"

#include <gmock/gmock.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace emulator_test {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Root writes whatever the permission bits say; without CAP_DAC_OVERRIDE
// in the bounding set, the programs it starts from now on obey them like
// anyone else.
bool permission_bits_bind_children() {
    return geteuid() != 0 || prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) == 0;
}

TEST(start_up, ReadOnlyStateIsFoundBeforeListening) {
    if (!permission_bits_bind_children())
        GTEST_SKIP() << "running as root without CAP_SETPCAP: cannot make a folder read-only";
    temp_dir folder;
    const fs::path state = folder.path() / "state";
    {
        emulator_process first({"--state", state.string(), "--port", "0", "--add-site", "alpha"},
                               folder.path() / "log");
        ASSERT_EQ(first.stop(SIGTERM), 0);
    }
    for (const fs::path &read_only : {state, state / "sites" / "alpha" / "files"}) {
        SCOPED_TRACE(read_only);
        fs::permissions(read_only, fs::perms::owner_write, fs::perm_options::remove);
        const finished_run run = run_to_exit({"--state", state.string(), "--port", "0"});
        fs::permissions(read_only, fs::perms::owner_write, fs::perm_options::add);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_THAT(run.output_lines, Not(Contains(StartsWith("listening"))));
        EXPECT_THAT(run.error_output, HasSubstr("nothing can be written in " + read_only.string() +
                                                ": Permission denied"));
    }
}

// The lines printed at start, from a state folder given relative to where
// the emulator was started.
class printed_lines : public ::testing::Test {
  protected:
    void SetUp() override {
        previous = fs::current_path();
        fs::current_path(folder.path());
        emulator = std::make_unique<emulator_process>(
            std::vector<std::string>{"--state", "state", "--port", "0", "--add-site", "alpha"},
            "log");
    }
    void TearDown() override {
        EXPECT_EQ(emulator->stop(SIGTERM), 0);
        fs::current_path(previous);
    }

    temp_dir folder;
    fs::path previous;
    std::unique_ptr<emulator_process> emulator;
};

TEST_F(printed_lines, PathsAreAbsoluteAndExportsReadyToPaste) {
    const fs::path state = folder.path() / "state";
    EXPECT_EQ(emulator->ca_file(), state / "tls" / "ca.pem");
    EXPECT_THAT(emulator->early_lines(),
                ::testing::ElementsAre(
                    "site alpha key-file=" + (state / "keys" / "alpha.key").string(),
                    "export FERNCOVE_CONNECT_TO=127.0.0.1:" + std::to_string(emulator->port()),
                    "export FERNCOVE_CAINFO=" + (state / "tls" / "ca.pem").string(),
                    "export LD_PRELOAD=" +
                        (fs::canonical(fs::path(STEER_PATH).parent_path()) / "libferncove-steer.so")
                            .string()));
}

// What bash makes of a text quoted for it, read from a script as if pasted.
std::string through_bash(const std::string &quoted) {
    temp_dir folder;
    const fs::path script = folder.path() / "pasted.sh";
    std::ofstream(script, std::ios::binary) << "printf %s " << quoted << "\n";
    const std::string command = "bash " + script.string();
    std::unique_ptr<FILE, int (*)(FILE *)> shell(popen(command.c_str(), "r"), pclose);
    std::string output;
    char buffer[256];
    while (const size_t n = fread(buffer, 1, sizeof buffer, shell.get()))
        output.append(buffer, n);
    return output;
}

TEST(start_up, ShellQuotingGivesBackTheText) {
    const std::vector<std::string> texts{"/plain/path-1.2_x@y+z=w:v,u%",
                                         "with space",
                                         "it's",
                                         "$(false) `false` $HOME",
                                         "\x1b[31mred\x07",
                                         "caf\xc3\xa9 \xff",
                                         "-n",
                                         "a\nb\n",
                                         "'",
                                         ""};
    for (const auto &text : texts) {
        const std::string quoted = ferncove_emulator::shell_quoted(text);
        EXPECT_EQ(through_bash(quoted), text) << quoted;
        for (const char c : quoted) {
            const auto byte = static_cast<unsigned char>(c);
            EXPECT_TRUE(byte >= 0x20 && byte < 0x7F) << quoted;
        }
    }
    EXPECT_EQ(ferncove_emulator::shell_quoted("/tmp/state/tls/ca.pem"), "/tmp/state/tls/ca.pem");
}

// The emulator's end of a connection this process opened to it, taken from
// its file descriptors with pidfd_getfd; -1 when that is not allowed here.
int emulator_end_of(pid_t emulator, int connection) {
    sockaddr_storage ours{};
    socklen_t length = sizeof ours;
    getsockname(connection, reinterpret_cast<sockaddr *>(&ours), &length);
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, emulator, 0));
    if (pidfd < 0)
        return -1;
    const int standard_output = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, 1, 0));
    if (standard_output < 0) {
        close(pidfd);
        return -1;
    }
    close(standard_output);
    int found = -1;
    // The connection is accepted by the emulator's own thread, some time
    // after connect returns here.
    for (int attempt = 0; attempt < 1000 && found < 0; ++attempt) {
        std::error_code error;
        const fs::path descriptors = "/proc/" + std::to_string(emulator) + "/fd";
        for (const auto &entry : fs::directory_iterator(descriptors, error)) {
            const int remote = std::stoi(entry.path().filename().string());
            const int copy = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, remote, 0));
            if (copy < 0)
                continue;
            sockaddr_storage peer{};
            socklen_t peer_length = sizeof peer;
            if (getpeername(copy, reinterpret_cast<sockaddr *>(&peer), &peer_length) == 0 &&
                peer_length == length && std::memcmp(&peer, &ours, length) == 0) {
                found = copy;
                break;
            }
            close(copy);
        }
        if (found < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close(pidfd);
    return found;
}

TEST(start_up, AcceptedConnectionsHaveNoDelay) {
    temp_dir folder;
    emulator_process emulator({"--state", (folder.path() / "state").string(), "--port", "0"},
                              folder.path() / "log");
    const int connection = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(emulator.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(connection, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    const int accepted = emulator_end_of(emulator.pid(), connection);
    if (accepted < 0) {
        close(connection);
        EXPECT_EQ(emulator.stop(SIGTERM), 0);
        GTEST_SKIP() << "pidfd_getfd is not allowed here: cannot look at the emulator's socket";
    }
    int no_delay = 0;
    socklen_t size = sizeof no_delay;
    ASSERT_EQ(getsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &no_delay, &size), 0);
    EXPECT_NE(no_delay, 0);
    close(accepted);
    close(connection);
    EXPECT_EQ(emulator.stop(SIGTERM), 0);
}

// The README's way to reset one site: stop the emulator, remove the site's
// folder, start it again.
using reset_test = emulator_fixture;

TEST_F(reset_test, RemovingASitesFolderWhileStoppedResetsThatSiteAlone) {
    ASSERT_EQ(upload(alpha_key, {{"index.html", "a"}}, scratch()).code, FERNCOVE_OK);
    ASSERT_EQ(upload(beta_key, {{"index.html", "b"}}, scratch()).code, FERNCOVE_OK);
    ASSERT_EQ(info("alpha").hits, 1);
    ASSERT_EQ(emulator->stop(SIGTERM), 0);
    emulator.reset();
    fs::remove_all(state() / "sites" / "alpha");
    start({});

    const information fresh = info("alpha");
    EXPECT_EQ(fresh.hits, 1);
    EXPECT_FALSE(fresh.last_updated.has_value());
    const listing files = list(alpha_key);
    EXPECT_EQ(files.code, FERNCOVE_OK);
    EXPECT_TRUE(files.paths.empty());
    EXPECT_EQ(list(beta_key).paths, std::vector<std::string>{"index.html"});
    EXPECT_EQ(upload(alpha_key, {{"new.html", "n"}}, scratch()).code, FERNCOVE_OK);
}

} // namespace
} // namespace emulator_test
