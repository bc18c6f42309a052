#include "emulator_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

extern char **environ;

namespace emulator_test {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void fail(const char *what) {
    throw std::system_error(errno, std::generic_category(), what);
}

class spawn_actions {
  public:
    spawn_actions() { posix_spawn_file_actions_init(&actions_); }
    ~spawn_actions() { posix_spawn_file_actions_destroy(&actions_); }
    spawn_actions(const spawn_actions &) = delete;
    spawn_actions &operator=(const spawn_actions &) = delete;
    posix_spawn_file_actions_t *get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
};

// Starts the emulator with stdout on a pipe, whose reading end is returned.
pid_t spawn_emulator(const std::vector<std::string> &arguments, const fs::path &log,
                     int &output_fd) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        fail("pipe");
    spawn_actions actions;
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), pipe_fds[1], 1);
    posix_spawn_file_actions_addopen(actions.get(), 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    std::vector<std::string> words{EMULATOR_PATH};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (auto &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, EMULATOR_PATH, actions.get(), nullptr, argv.data(), environ);
    close(pipe_fds[1]);
    if (rc != 0) {
        close(pipe_fds[0]);
        errno = rc;
        fail("posix_spawn");
    }
    output_fd = pipe_fds[0];
    return pid;
}

// One line from the pipe, without its newline; false at the end of output.
bool read_line(int fd, std::string &line) {
    line.clear();
    char c = 0;
    while (true) {
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return !line.empty();
        if (c == '\n')
            return true;
        line += c;
    }
}

int wait_for_exit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            fail("waitpid");
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

finished_run run_to_exit(const std::vector<std::string> &arguments) {
    temp_dir scratch;
    int output_fd = -1;
    const pid_t pid = spawn_emulator(arguments, scratch.path() / "log", output_fd);
    finished_run run;
    std::string line;
    while (read_line(output_fd, line)) {
        run.output_lines.push_back(line);
        // One that was to be refused but listens would never end by itself.
        if (line.rfind("listening ", 0) == 0)
            kill(pid, SIGTERM);
    }
    close(output_fd);
    run.exit_code = wait_for_exit(pid);
    std::ifstream log(scratch.path() / "log", std::ios::binary);
    run.error_output.assign(std::istreambuf_iterator<char>(log), {});
    return run;
}

emulator_process::emulator_process(const std::vector<std::string> &arguments, const fs::path &log) {
    pid_ = spawn_emulator(arguments, log, output_fd_);
    static const std::string announcement = "listening ";
    std::string line;
    while (read_line(output_fd_, line)) {
        if (line.rfind(announcement, 0) != 0) {
            early_lines_.push_back(line);
            continue;
        }
        // "listening 127.0.0.1:PORT ca=FILE"
        const size_t colon = line.find(':');
        const size_t ca = line.find(" ca=");
        port_ = std::atoi(line.substr(colon + 1, ca - colon - 1).c_str());
        ca_file_ = line.substr(ca + 4);
        return;
    }
    const int code = stop(SIGKILL);
    throw std::runtime_error("the emulator ended (exit code " + std::to_string(code) +
                             ") without listening; see " + log.string());
}

emulator_process::~emulator_process() {
    if (pid_ > 0)
        stop(SIGKILL);
}

int emulator_process::stop(int signal_number) {
    kill(pid_, signal_number);
    const int code = wait_for_exit(pid_);
    pid_ = -1;
    close(output_fd_);
    output_fd_ = -1;
    return code;
}

void emulator_process::reaped() {
    pid_ = -1;
    close(output_fd_);
    output_fd_ = -1;
}

} // namespace emulator_test
