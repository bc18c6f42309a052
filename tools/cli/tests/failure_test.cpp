// How library failures map to the tool's exit statuses and lines.
#include "failure.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ferncove_cli;
using ferncove::operation;

namespace {

struct mapping_case {
    std::int32_t code;
    operation op;
    int exit_status;
};

TEST(ExitStatus, EachLibraryCodeMapsToItsKind) {
    const std::vector<mapping_case> cases = {
        {FERNCOVE_ERR_RESOURCES, operation::info, 7},
        {FERNCOVE_ERR_RESOURCES, operation::upload, 7},
        {FERNCOVE_ERR_TRANSFER, operation::list, 2},
        {FERNCOVE_ERR_TRANSFER, operation::delete_files, 2},
        {FERNCOVE_ERR_TRANSFER, operation::upload, 2},
        {FERNCOVE_ERR_NOT_JSON, operation::info, 4},
        {FERNCOVE_ERR_NOT_JSON, operation::list, 4},
        {FERNCOVE_ERR_NO_KEY, operation::upload, 6},
        {FERNCOVE_ERR_CONTENT, operation::info, 4},
        {FERNCOVE_ERR_CONTENT, operation::list, 4},
    };
    for (const mapping_case &c : cases) {
        const ferncove::error e(c.code, c.op);
        EXPECT_EQ(exit_status(kind_of(e)), c.exit_status)
            << "code " << c.code << " of " << operation_name(c.op);
    }
}

// The help text's entry for `status`: its line and the lines that go on
// from it, up to the next status.
std::string help_entry(const std::string &help, int status) {
    const std::string start = "\n  " + std::to_string(status) + "  ";
    const std::size_t begin = help.find(start);
    if (begin == std::string::npos)
        return {};
    std::size_t end = begin + start.size();
    // A line that goes on an entry starts with more spaces than a status.
    while ((end = help.find('\n', end)) != std::string::npos &&
           help.compare(end, 6, "\n     ") == 0)
        ++end;
    return help.substr(begin + 1, end == std::string::npos ? end : end - begin - 1);
}

struct status_meaning {
    int status;
    std::vector<std::string> words;
};

// Each status in --help says what it stands for, so a wrong or swapped
// description is caught, not only a missing number.
TEST(ExitStatus, ValuesMatchTheHelpText) {
    const std::vector<status_meaning> meanings = {
        {0, {"success"}},
        {exit_status(failure_kind::usage), {"bad command line"}},
        {exit_status(failure_kind::request_failed),
         {"cannot reach the service", "info without an API key", "too large"}},
        {exit_status(failure_kind::refused),
         {"the service refused the request", "delete names a path the site does not hold"}},
        {exit_status(failure_kind::unexpected_answer),
         {"the service's answer is not what was expected"}},
        {exit_status(failure_kind::local_file),
         {"a local file or folder cannot be read", "a name cannot be carried"}},
        {exit_status(failure_kind::missing_key),
         {"no usable API key", "the service refused the API key"}},
        {exit_status(failure_kind::resources), {"out of memory", "no transfer handle"}},
        {exit_status(failure_kind::delete_limit), {"push --delete", "--max-delete"}},
        {exit_status(failure_kind::site_conflict),
         {"the site holds a file where the folder has a folder", "push --delete replaces"}},
        {exit_status(failure_kind::interrupted), {"SIGINT"}},
        {exit_status(failure_kind::terminated), {"SIGTERM"}},
    };
    const std::string help = exit_status_help();
    std::size_t entries = 0;
    for (const status_meaning &m : meanings) {
        const std::string entry = help_entry(help, m.status);
        EXPECT_FALSE(entry.empty()) << "no entry for " << m.status << " in:\n" << help;
        entries += entry.empty() ? 0 : 1;
        for (const std::string &words : m.words)
            EXPECT_NE(entry.find(words), std::string::npos)
                << "the entry for " << m.status << " lacks \"" << words << "\": " << entry;
    }
    // Every entry is one of these: no status is described twice or left over.
    std::size_t lines_with_a_status = 0;
    for (std::size_t at = help.find("\n  "); at != std::string::npos;
         at = help.find("\n  ", at + 1))
        lines_with_a_status += help.compare(at, 5, "\n    ") != 0 ? 1 : 0;
    EXPECT_EQ(lines_with_a_status, entries) << help;
}

TEST(FailureLine, NamesTheOperationAndWhatWentWrong) {
    const std::vector<std::tuple<std::int32_t, operation, std::string>> cases = {
        // Shown only once the tool has found that the service cannot be
        // reached: a refusal is told apart before.
        {FERNCOVE_ERR_TRANSFER, operation::list, "list failed: cannot reach the service"},
        {FERNCOVE_ERR_TRANSFER, operation::delete_files, "delete failed: cannot reach the service"},
        {FERNCOVE_ERR_TRANSFER, operation::info, "info failed: cannot reach the service"},
        {FERNCOVE_ERR_TRANSFER, operation::upload, "upload failed: cannot reach the service"},
        {FERNCOVE_ERR_NOT_JSON, operation::info, "info failed: the service's answer is not JSON"},
        {FERNCOVE_ERR_NO_KEY, operation::upload, "upload failed: no usable API key"},
        {FERNCOVE_ERR_CONTENT, operation::list,
         "list failed: the service's answer lacks what was expected"},
        {FERNCOVE_ERR_RESOURCES, operation::delete_files,
         "delete failed: out of memory or no transfer handle"},
    };
    for (const auto &[code, op, line] : cases)
        EXPECT_EQ(describe(ferncove::error(code, op)), line);
}

} // namespace
