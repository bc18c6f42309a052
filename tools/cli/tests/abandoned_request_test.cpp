// A request abandoned in the middle does not go on by itself. An uploader
// (this program run again as a child) sends a small file through a link
// that has stopped carrying it, so that most of the request waits in the
// child's own system buffers; the child is killed there, and then the link
// carries what is left. The tool's uploads reset their connection when it
// is closed: the link sees the reset and the service never gets the whole
// request. The library's exported functions end their connections in
// order, and then the system sends the rest by itself and the file lands,
// as it did for the tool before: the case that shows what the test tells.
// A connection the tool keeps for its next request was made so too: an
// upload sent on it after a deletion is reset all the same.
//
// Nothing is timed: each step waits on a state (the link holding, the
// child's system holding the whole request, the child gone, the link's
// connections ended).
#include "base/service_requests.hpp"
#include "certs.hpp"
#include "socket_bytes.hpp"
#include "steer_control.hpp"
#include "steering.hpp"
#include "temp_dir.hpp"
#include "throttled_proxy.hpp"
#include "tls_server.hpp"
#include "unique_fd.hpp"

#include <fcntl.h>
#include <ferncove.hpp>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char **environ;

namespace {

using ferncove_cli_test::bytes_written_to;
using ferncove_cli_test::throttled_proxy;
using ferncove_test::tls_server;

constexpr std::string_view child_flag = "--uploading-child";
constexpr const char *route_variable = "FERNCOVE_TEST_CHILD_ROUTE";
constexpr const char *ca_variable = "FERNCOVE_TEST_CHILD_CA";
constexpr const char *site_name = "a.bin";
const std::string success = R"({"result":"success"})";

// Small enough to sit in socket buffers whole; large enough that most of
// it is past the hold and the proxy's small receive buffer.
std::string file_contents() {
    std::string bytes(64 * 1024, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>('a' + i % 26);
    return bytes;
}

// Past the TLS handshake and the request's head (a few kilobytes), and
// well short of the end of the body (about 65 KiB on): most of what is
// left cannot fit into the proxy's small receive buffer.
constexpr std::uint64_t hold_after = 32 * 1024;

enum class uploader { tool, tool_on_kept_connection, exported_function };

const char *mode_of(uploader how) {
    switch (how) {
    case uploader::tool:
        return "tool";
    case uploader::tool_on_kept_connection:
        return "tool-kept";
    case uploader::exported_function:
        return "exported";
    }
    return "";
}

// The child: one upload through the route it is given, as the tool makes
// it (alone, or after a deletion on the connection it keeps) or through
// the library's exported function.
int run_child(std::string_view how, const char *path) {
    ferncove_support::steer::set_ca_pem(std::getenv(ca_variable));
    ferncove_support::steer::set_route(std::getenv(route_variable));
    const std::vector<ferncove::upload_item> items{{path, site_name}};
    try {
        if (how == "tool" || how == "tool-kept") {
            const ferncove_support::unique_fd file(open(path, O_RDONLY | O_CLOEXEC));
            const std::vector<ferncove_cli::upload_part> parts{
                {file.get(), site_name, std::filesystem::path(path).filename().string()}};
            if (how == "tool-kept") {
                const ferncove_cli::kept_connections kept;
                ferncove_cli::delete_files("key", {"old.bin"});
                ferncove_cli::upload_files("key", parts);
            } else {
                ferncove_cli::upload_files("key", parts);
            }
        } else {
            ferncove::upload("key", items);
        }
    } catch (const std::exception &) {
        return 1;
    }
    return 0;
}

// The child uploader, killed when it goes if it has not ended.
class child_uploader {
  public:
    child_uploader(uploader how, const std::string &path, int port) {
        // The parent's environment and the child's two settings, passed
        // without changing the parent's (its servers' threads read it).
        std::vector<std::string> settings{
            std::string(route_variable) + "=127.0.0.1:" + std::to_string(port),
            std::string(ca_variable) + "=" + ferncove_test::trusted_ca().cert_pem()};
        std::vector<char *> environment;
        for (char **entry = environ; *entry != nullptr; ++entry)
            environment.push_back(*entry);
        for (std::string &setting : settings)
            environment.push_back(setting.data());
        environment.push_back(nullptr);
        // The path itself: under valgrind /proc/self/exe, run as it is,
        // would be valgrind's own program.
        std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        std::string flag(child_flag);
        std::string mode = mode_of(how);
        std::string file = path;
        char *argv[] = {self.data(), flag.data(), mode.data(), file.data(), nullptr};
        if (posix_spawn(&pid_, self.c_str(), nullptr, nullptr, argv, environment.data()) != 0)
            throw std::runtime_error("cannot start the child uploader");
    }
    ~child_uploader() { kill_and_wait(); }
    child_uploader(const child_uploader &) = delete;
    child_uploader &operator=(const child_uploader &) = delete;

    // Once this returns the child's sockets are closed: reset or ended in
    // order, whichever they were set to.
    void kill_and_wait() {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};

// Polls a state of another process, which has nothing to wait on.
template <typename Reached> void wait_until(Reached reached) {
    while (!reached())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool landed(const tls_server &server, const std::string &contents) {
    for (const ferncove_test::recorded_request &request : server.requests()) {
        for (const ferncove_test::multipart_part &part : request.parts) {
            if (request.whole && part.name == site_name && part.content == contents)
                return true;
        }
    }
    return false;
}

// A fast link, so that only the hold matters.
constexpr std::uint64_t fast = std::uint64_t{1} << 30;

// The bytes a whole upload request of the file (and a deletion before it)
// takes on the wire, from the child's side: the server holds its answer to
// the upload once it has read the request, and by then the child has
// written all of it and nothing more.
std::uint64_t bytes_of_whole_request(uploader how, const std::string &path,
                                     const std::string &contents) {
    tls_server server;
    server.disable_session_tickets();
    ferncove_test::scripted_reply held_answer;
    held_answer.body = success;
    held_answer.stall = std::chrono::minutes(10); // cut short when the server goes
    server.reply(200, success);
    server.reply_by([&](const ferncove_test::recorded_request &request) {
        return request.path == "/api/upload" ? std::optional(held_answer) : std::nullopt;
    });
    throttled_proxy proxy(server.port(), fast, fast);
    child_uploader child(how, path, proxy.port());
    wait_until([&] { return landed(server, contents); });
    const std::optional<std::uint64_t> written = bytes_written_to(proxy.port());
    if (!written)
        throw std::runtime_error("the child's connection is not to be seen");
    return *written;
}

struct abandon_case {
    const char *name;
    uploader how;
    bool lands;
};

void PrintTo(const abandon_case &c, std::ostream *out) {
    *out << c.name;
}

class AbandonedUpload : public ::testing::TestWithParam<abandon_case> {};

TEST_P(AbandonedUpload, LandsOnlyWithoutReset) {
    const abandon_case &c = GetParam();
    const ferncove_support::temp_dir folder("ferncove-abandoned");
    const std::string contents = file_contents();
    const std::string path = folder.write("local.bin", contents).string();
    const std::uint64_t whole = bytes_of_whole_request(c.how, path, contents);

    tls_server server;
    server.disable_session_tickets();
    server.reply(200, success);
    throttled_proxy proxy(server.port(), fast, fast);
    proxy.limit_client_receive_buffer(4096);
    proxy.hold_to_target_after(hold_after);
    {
        child_uploader child(c.how, path, proxy.port());
        proxy.wait_until_held(1);
        // The whole request is in the child's system: all that a close in
        // order would still send.
        wait_until([&] { return bytes_written_to(proxy.port()).value_or(0) >= whole; });
        ASSERT_EQ(bytes_written_to(proxy.port()), whole);
        ASSERT_FALSE(landed(server, contents));
        child.kill_and_wait();
    }
    proxy.release();
    proxy.wait_until_all_ended();

    EXPECT_EQ(landed(server, contents), c.lands);
    EXPECT_EQ(proxy.client_resets(), c.lands ? 0 : 1);
    EXPECT_EQ(proxy.connections(), 1);
}

INSTANTIATE_TEST_SUITE_P(Uploaders, AbandonedUpload,
                         ::testing::Values(abandon_case{"tool_resets", uploader::tool, false},
                                           abandon_case{"tool_resets_a_kept_connection",
                                                        uploader::tool_on_kept_connection, false},
                                           abandon_case{"exported_function_ends_in_order",
                                                        uploader::exported_function, true}),
                         [](const auto &test) { return std::string(test.param.name); });

} // namespace

int main(int argc, char **argv) {
    if (argc == 4 && argv[1] == child_flag)
        return run_child(argv[2], argv[3]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
