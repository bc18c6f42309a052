/*
 * Runs the bench server as a child process tied to the life of one object. The constructor writes
 * the CA, certificate and key to a temporary directory, spawns the server with a pipe on its
 * standard input and another on its output, reads back the port and steers this process's
 * transfers to it. The input pipe stays open as a lifeline until the destructor closes it.
 */
#include "bench_server.hpp"

#include "certs.hpp"
#include "steering.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

extern char **environ;

namespace ferncove_bench {
namespace {

struct pipe_ends {
    int read = -1;
    int write = -1;
};

pipe_ends make_pipe() {
    int fds[2];
    // Close-on-exec keeps our ends out of the child, while the dup2 copies it needs survive. With
    // its own copy of the input pipe's write end, the server would see no end of file when we
    // close ours.
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("bench server: pipe failed");
    return {fds[0], fds[1]};
}

// The first line the server writes is its port.
int read_port(int fd) {
    std::string line;
    char ch;
    while (read(fd, &ch, 1) == 1 && ch != '\n')
        line += ch;
    return std::atoi(line.c_str());
}

} // namespace

std::string executable_dir() {
    return std::filesystem::canonical("/proc/self/exe").parent_path().string();
}

bench_server::bench_server() {
    const auto &ca = ferncove_test::trusted_ca();
    const ferncove_support::pem_pair leaf = ca.issue({"ferncove.net", {"ferncove.net"}});
    ca_file_ = dir_.write("ca.pem", ca.cert_pem());
    const std::string cert = dir_.write("cert.pem", leaf.cert_pem);
    const std::string key = dir_.write("key.pem", leaf.key_pem);

    const pipe_ends control = make_pipe();
    const pipe_ends output = make_pipe();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, control.read, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output.write, STDOUT_FILENO);
    const std::string program = executable_dir() + "/ferncove_bench_server";
    std::vector<char *> argv{const_cast<char *>(program.c_str()), const_cast<char *>(cert.c_str()),
                             const_cast<char *>(key.c_str()), nullptr};
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(control.read);
    // This must precede read_port(): with our copy open, a server that died without printing would
    // leave the read waiting.
    close(output.write);
    control_fd_ = control.write;
    if (rc != 0) {
        close(output.read);
        close(control_fd_);
        throw std::runtime_error("bench server: cannot start " + program);
    }
    port_ = read_port(output.read);
    close(output.read);
    // A server that exits before printing gives an empty line, which atoi() turns into 0.
    if (port_ <= 0) {
        close(control_fd_);
        waitpid(pid_, nullptr, 0);
        throw std::runtime_error("bench server: did not start");
    }
    ferncove_test::steering::route_to(port_);
}

bench_server::~bench_server() {
    // Closing comes first, since the server runs until its input ends and waitpid() would
    // otherwise block.
    close(control_fd_);
    waitpid(pid_, nullptr, 0);
}

std::string bench_server::route() const {
    return "ferncove.net:443:127.0.0.1:" + std::to_string(port_);
}

} // namespace ferncove_bench
