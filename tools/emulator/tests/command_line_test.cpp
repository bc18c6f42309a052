// Command lines the emulator must refuse before it listens anywhere.
#include "emulator_process.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace emulator_test {
namespace {

struct refused_case {
    const char *label;
    std::vector<std::string> arguments; // after --state DIR --port 0
};

void PrintTo(const refused_case &c, std::ostream *out) {
    *out << c.label;
}

class refused_command_line : public ::testing::TestWithParam<refused_case> {};

TEST_P(refused_command_line, ExitsWithoutListening) {
    temporary_folder folder;
    std::vector<std::string> arguments{"--state", (folder.path() / "state").string(), "--port",
                                       "0"};
    const auto &extra = GetParam().arguments;
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    const finished_run run = run_to_exit(arguments);
    EXPECT_NE(run.exit_code, 0);
    for (const auto &line : run.output_lines)
        EXPECT_EQ(line.rfind("listening", 0), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, refused_command_line,
    ::testing::Values(refused_case{"any_address", {"--host", "0.0.0.0"}},
                      refused_case{"any_v6_address", {"--host", "::"}},
                      refused_case{"private_address", {"--host", "10.1.2.3"}},
                      refused_case{"host_name", {"--host", "localhost"}},
                      refused_case{"site_without_key_file", {"--site", "alpha"}},
                      refused_case{"missing_key_file", {"--site", "alpha:/nonexistent/key"}},
                      refused_case{"bad_site_name", {"--add-site", "../evil"}},
                      refused_case{"cert_without_key", {"--cert", "/etc/hostname"}},
                      refused_case{"port_out_of_range", {"--port", "70000"}}),
    [](const auto &test) { return std::string(test.param.label); });

TEST(command_line, StateFolderIsRequired) {
    const finished_run run = run_to_exit({"--port", "0"});
    EXPECT_NE(run.exit_code, 0);
    EXPECT_TRUE(run.output_lines.empty());
}

TEST(command_line, AddingAnExistingSiteIsRefused) {
    temporary_folder folder;
    const std::string state = (folder.path() / "state").string();
    {
        emulator_process first({"--state", state, "--port", "0", "--add-site", "alpha"},
                               folder.path() / "log");
        ASSERT_EQ(first.early_lines().size(), 1u);
        EXPECT_EQ(first.early_lines()[0], "site alpha key-file=" + state + "/keys/alpha.key");
        EXPECT_EQ(first.stop(SIGTERM), 0);
    }
    std::ifstream key_before(state + "/keys/alpha.key");
    const std::string key((std::istreambuf_iterator<char>(key_before)), {});
    EXPECT_NE(run_to_exit({"--state", state, "--port", "0", "--add-site", "alpha"}).exit_code, 0);
    std::ifstream key_after(state + "/keys/alpha.key");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(key_after)), {}), key);
}

} // namespace
} // namespace emulator_test
