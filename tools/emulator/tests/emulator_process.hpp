// The emulator as a child process, and a temporary folder for its state.
#pragma once

#include "temp_dir.hpp"

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace emulator_test {

using ferncove_support::temp_dir;

struct finished_run {
    int exit_code = -1; // -1: ended by a signal
    std::vector<std::string> output_lines;
    std::string error_output; // what it wrote on stderr
};

// Runs the emulator with these arguments until it exits by itself, or
// stops it with SIGTERM once it announces that it listens.
finished_run run_to_exit(const std::vector<std::string> &arguments);

// A running emulator: started, and returned once it has announced that it
// listens. Its stderr goes to `log`, appended.
class emulator_process {
  public:
    emulator_process(const std::vector<std::string> &arguments, const std::filesystem::path &log);
    ~emulator_process();
    emulator_process(const emulator_process &) = delete;
    emulator_process &operator=(const emulator_process &) = delete;

    pid_t pid() const { return pid_; }
    int port() const { return port_; }
    const std::filesystem::path &ca_file() const { return ca_file_; }
    // The lines printed before the "listening" line.
    const std::vector<std::string> &early_lines() const { return early_lines_; }
    // Sends the signal and returns the exit code (-1 when a signal ended it).
    int stop(int signal_number);
    // The caller has waited for the process itself.
    void reaped();

  private:
    pid_t pid_ = -1;
    int output_fd_ = -1;
    int port_ = 0;
    std::filesystem::path ca_file_;
    std::vector<std::string> early_lines_;
};

} // namespace emulator_test
