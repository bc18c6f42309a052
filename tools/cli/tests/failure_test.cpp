// How library failures map to the tool's exit statuses and lines.
#include "failure.hpp"

#include <gtest/gtest.h>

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

TEST(ExitStatus, ValuesMatchTheHelpText) {
    const std::string help = exit_status_help();
    for (const failure_kind kind :
         {failure_kind::usage, failure_kind::request_failed, failure_kind::refused,
          failure_kind::unexpected_answer, failure_kind::local_file, failure_kind::missing_key,
          failure_kind::resources, failure_kind::delete_limit, failure_kind::interrupted,
          failure_kind::terminated})
        EXPECT_NE(help.find("  " + std::to_string(exit_status(kind)) + "  "), std::string::npos)
            << exit_status(kind);
}

TEST(FailureLine, NamesTheOperationAndWhatWentWrong) {
    const std::vector<std::tuple<std::int32_t, operation, std::string>> cases = {
        {FERNCOVE_ERR_TRANSFER, operation::list,
         "list failed: the service could not be reached or refused the request (a wrong API "
         "key is refused this way)"},
        {FERNCOVE_ERR_TRANSFER, operation::delete_files,
         "delete failed: the service could not be reached or refused the request (a wrong API "
         "key is refused this way)"},
        {FERNCOVE_ERR_TRANSFER, operation::info,
         "info failed: the service could not be reached or refused the request (an unknown "
         "site is refused this way)"},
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
