// The kind and text of the failure a call throws, for tests that check both.
#pragma once

#include "base/failure.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace ferncove_cli_test {

template <typename Call>
std::pair<ferncove_cli::failure_kind, std::string> failure_of(Call &&call) {
    try {
        call();
    } catch (const ferncove_cli::failure &e) {
        return {e.kind(), e.what()};
    }
    ADD_FAILURE() << "no failure thrown";
    return {ferncove_cli::failure_kind::resources, "(none)"};
}

} // namespace ferncove_cli_test
