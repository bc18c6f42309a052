// A running emulator with sites "alpha" and "beta" in a fresh state folder,
// and this process's transfers steered to it.
#pragma once

#include "emulator_process.hpp"
#include "service_client.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

namespace emulator_test {

inline std::string file_content(const std::filesystem::path &file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

inline std::string key_in(const std::filesystem::path &file) {
    std::string key = file_content(file);
    while (!key.empty() && key.back() == '\n')
        key.pop_back();
    return key;
}

// Every file below `root` but the log and the local copies, with content,
// and every folder, by path: the whole test folder, to show that a refused
// request changed nothing.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path &root) {
    std::map<std::string, std::string> files;
    for (const auto &item : std::filesystem::recursive_directory_iterator(root)) {
        const std::string name = item.path().lexically_relative(root).generic_string();
        if (name == "emulator.log" || name.rfind("local", 0) == 0)
            continue;
        files[name] = item.is_regular_file() ? file_content(item.path()) : "(folder)";
    }
    return files;
}

// The process's peak resident memory so far, in bytes.
inline uint64_t peak_memory(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

class emulator_fixture : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directory(scratch());
        start({"--add-site", "alpha", "--add-site", "beta"});
        alpha_key = key_in(state() / "keys" / "alpha.key");
        beta_key = key_in(state() / "keys" / "beta.key");
    }

    void TearDown() override {
        if (emulator) {
            EXPECT_EQ(emulator->stop(SIGTERM), 0) << "exit code after SIGTERM";
        }
        unsetenv("FERNCOVE_CONNECT_TO");
        unsetenv("FERNCOVE_CAINFO");
    }

    void start(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--state", state().string(), "--port", "0"});
        emulator = std::make_unique<emulator_process>(arguments, log_file());
        steer_to(*emulator);
    }

    void restart(std::vector<std::string> arguments = {}) {
        ASSERT_EQ(emulator->stop(SIGTERM), 0) << "exit code after SIGTERM";
        emulator.reset();
        start(std::move(arguments));
    }

    static void steer_to(const emulator_process &running) {
        setenv("FERNCOVE_CONNECT_TO", ("127.0.0.1:" + std::to_string(running.port())).c_str(), 1);
        setenv("FERNCOVE_CAINFO", running.ca_file().c_str(), 1);
    }

    std::filesystem::path state() const { return folder.path() / "state"; }
    std::filesystem::path log_file() const { return folder.path() / "emulator.log"; }
    std::filesystem::path files_of(const std::string &site) const {
        return state() / "sites" / site / "files";
    }
    // Where the local copies of uploaded files are written.
    std::filesystem::path scratch() const { return folder.path() / "local"; }

    temp_dir folder;
    std::unique_ptr<emulator_process> emulator;
    std::string alpha_key;
    std::string beta_key;
};

} // namespace emulator_test
