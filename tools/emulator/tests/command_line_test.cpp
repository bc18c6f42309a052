// Command lines the emulator must refuse before it listens anywhere.
#include "emulator_process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

namespace emulator_test {
namespace {

namespace fs = std::filesystem;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// One command line to refuse. The label also becomes the name of the test, so it must be unique
// and hold only letters, digits and underscores.
struct refused_case {
    const char *label;
    std::vector<std::string> arguments; // after --state DIR --port 0
};

// GoogleTest finds this by the namespace of its argument, so it has to stay beside the struct;
// without it, a failing case would be shown as raw bytes.
void PrintTo(const refused_case &c, std::ostream *out) {
    *out << c.label;
}

class refused_command_line : public ::testing::TestWithParam<refused_case> {};

TEST_P(refused_command_line, ExitsWithoutListening) {
    temp_dir folder;
    std::vector<std::string> arguments{"--state", (folder.path() / "state").string(), "--port",
                                       "0"};
    const auto &extra = GetParam().arguments;
    // The case's arguments come last, so the port case gives --port twice, 0 and then 70000, and
    // the second one must be noticed. The state folder is a new one each time, so nothing from
    // another case can cause the refusal.
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    const finished_run run = run_to_exit(arguments);
    EXPECT_NE(run.exit_code, 0);
    // Searching backwards from position 0 can match only at the start of the line, so this tests
    // for a prefix. Lines that merely mention the word are allowed.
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
    EXPECT_EQ(run.exit_code, 1) << "a usage error";
    // The complaint goes to the error output alone, so a program reading the standard output finds
    // nothing there to mistake for a start.
    EXPECT_TRUE(run.output_lines.empty());
    EXPECT_THAT(run.error_output, HasSubstr("--state"));
}

TEST(command_line, VersionIsShown) {
    // No state folder is given: asking for the version must work without the option that the test
    // above shows to be required. The pattern has to match the whole line, and fixes the form of
    // the version but not its numbers.
    const finished_run run = run_to_exit({"--version"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_THAT(run.output_lines,
                ElementsAre(MatchesRegex("ferncove-emulator [0-9]+\\.[0-9]+\\.[0-9]+")));
}

// A name that cannot be a site is refused while the command line is read,
// so that not even the state folder is made.
class refused_site_name : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(refused_site_name, LeavesNothingWritten) {
    temp_dir folder;
    const fs::path state = folder.path() / "state";
    std::vector<std::string> arguments{"--state", state.string(), "--port", "0"};
    arguments.insert(arguments.end(), GetParam().begin(), GetParam().end());
    const finished_run run = run_to_exit(arguments);
    EXPECT_EQ(run.exit_code, 1);
    // The message has to be about the name, so that a run failing for another reason does not
    // pass.
    EXPECT_THAT(run.error_output, HasSubstr("site name"));
    // symlink_status does not follow links, so even a dangling link at this place would count as
    // something written.
    EXPECT_FALSE(fs::exists(fs::symlink_status(state)));
}

// In the case with two sites the first name is good, which shows that all names are checked before
// any site is made. The last case names a key file too, and the error must still be about the site
// name.
INSTANTIATE_TEST_SUITE_P(
    Names, refused_site_name,
    ::testing::Values(std::vector<std::string>{"--add-site", "bad/name"},
                      std::vector<std::string>{"--add-site", "../evil"},
                      std::vector<std::string>{"--add-site", ""},
                      std::vector<std::string>{"--add-site", "good", "--add-site", "no good"},
                      std::vector<std::string>{"--site", "bad/name:/etc/hostname"}));

TEST(command_line, PortInUseIsRefused) {
    temp_dir folder;
    emulator_process first({"--state", (folder.path() / "one").string(), "--port", "0"},
                           folder.path() / "log");
    // The first process was started with port 0 and given a free port by the system, so the number
    // has to be asked for.
    const std::string taken = std::to_string(first.port());
    // In the second case the API's own port is free and only the preview port is taken. Still no
    // "listening" line may appear, so neither port may be announced before both are held.
    const std::vector<std::vector<std::string>> clashes{{"--port", taken},
                                                        {"--port", "0", "--preview-port", taken}};
    for (const auto &clash : clashes) {
        SCOPED_TRACE(clash.back());
        // The second process gets a state folder of its own, leaving the port as the only thing
        // the two could clash over.
        std::vector<std::string> arguments{"--state", (folder.path() / "two").string()};
        arguments.insert(arguments.end(), clash.begin(), clash.end());
        const finished_run second = run_to_exit(arguments);
        EXPECT_EQ(second.exit_code, 1);
        EXPECT_THAT(second.output_lines, Each(Not(StartsWith("listening"))));
        EXPECT_THAT(second.error_output,
                    HasSubstr("cannot listen on 127.0.0.1:" + taken + ": the port is in use"));
    }
    // The refused starts must not have disturbed the process that holds the port: it still ends
    // normally.
    EXPECT_EQ(first.stop(SIGTERM), 0);
}

TEST(command_line, AddingAnExistingSiteIsRefused) {
    temp_dir folder;
    const std::string state = (folder.path() / "state").string();
    {
        // The inner block ends the first process before the same state folder is used again. Its
        // first line tells where the new key was written.
        emulator_process first({"--state", state, "--port", "0", "--add-site", "alpha"},
                               folder.path() / "log");
        ASSERT_FALSE(first.early_lines().empty());
        EXPECT_EQ(first.early_lines()[0], "site alpha key-file=" + state + "/keys/alpha.key");
        EXPECT_EQ(first.stop(SIGTERM), 0);
    }
    std::ifstream key_before(state + "/keys/alpha.key");
    const std::string key((std::istreambuf_iterator<char>(key_before)), {});
    // Adding the site again must fail rather than make a new key, which would lock out everyone
    // using the old one. The key is therefore read before and after the attempt and compared.
    EXPECT_NE(run_to_exit({"--state", state, "--port", "0", "--add-site", "alpha"}).exit_code, 0);
    std::ifstream key_after(state + "/keys/alpha.key");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(key_after)), {}), key);
}

TEST(command_line, AKeyOfAnotherSiteIsRefused) {
    temp_dir folder;
    const std::string state = (folder.path() / "state").string();
    const std::string shared = (folder.path() / "shared.key").string();
    const std::string copy = (folder.path() / "copy.key").string();
    std::ofstream(shared) << "one-key-for-one-site\n";
    // The two files differ in name only, so the clash has to be found by comparing the keys, not
    // the paths.
    std::ofstream(copy) << "one-key-for-one-site\n";
    {
        // This run stores alpha and its key in the state and then ends, so the clashes below meet
        // a key that is remembered, not one in use by a running process.
        emulator_process first({"--state", state, "--port", "0", "--site", "alpha:" + shared},
                               folder.path() / "log");
        EXPECT_EQ(first.stop(SIGTERM), 0);
    }
    // The same key from the state or from the same command line, through
    // the same file or another one holding it.
    const std::vector<std::vector<std::string>> clashes{
        {"--site", "beta:" + shared},
        {"--site", "beta:" + copy},
        {"--site", "alpha:" + shared, "--site", "beta:" + copy},
    };
    for (const auto &clash : clashes) {
        SCOPED_TRACE(clash.back());
        std::vector<std::string> arguments{"--state", state, "--port", "0"};
        arguments.insert(arguments.end(), clash.begin(), clash.end());
        const finished_run refused = run_to_exit(arguments);
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_THAT(refused.output_lines, Each(Not(StartsWith("listening"))));
        EXPECT_THAT(refused.error_output,
                    HasSubstr("the key of site beta is the key of site alpha already"));
    }
    // Nothing of the refused sites was remembered.
    const finished_run later = run_to_exit({"--state", state, "--port", "0"});
    EXPECT_EQ(later.exit_code, 0);
    std::ifstream settings(state + "/sites.json");
    EXPECT_THAT(std::string((std::istreambuf_iterator<char>(settings)), {}),
                Not(HasSubstr("beta")));
}

} // namespace
} // namespace emulator_test
