// Numbers from the command line: plain digits only, never wrapped.
#include "base/numbers.hpp"

#include <gtest/gtest.h>

using namespace ferncove_cli;

namespace {

// Refusal is an empty optional, so that 0 stays a count like others. The limit is 2^64 - 1: one
// more is refused and does not become 0. Leading zeros do not mean octal.
TEST(Numbers, CountsAreDigitsOnly) {
    const std::vector<std::pair<std::string, std::optional<std::uintmax_t>>> cases = {
        {"0", 0},
        {"20", 20},
        {"007", 7},
        {"18446744073709551615", 18446744073709551615u},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"-1", std::nullopt},
        {"-5", std::nullopt},
        {"+1", std::nullopt},
        {"", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
        {"1.5", std::nullopt},
    };
    // The quotes make an empty text or a blank at either end visible in a failure.
    for (const auto &[text, value] : cases)
        EXPECT_EQ(parse_count(text), value) << "'" << text << "'";
}

// Seconds are used only where nothing is lost: 1500 ms would come out as 1 s, so it stays in
// milliseconds, while 0 divides evenly and is 0 s.
TEST(Numbers, PausesInWholeSecondsElseMilliseconds) {
    using std::chrono::milliseconds;
    const std::vector<std::pair<milliseconds, std::string>> cases = {
        {milliseconds(0), "0 s"},      {milliseconds(1000), "1 s"},
        {milliseconds(30000), "30 s"}, {milliseconds(1500), "1500 ms"},
        {milliseconds(250), "250 ms"},
    };
    for (const auto &[pause, text] : cases)
        EXPECT_EQ(pause_text(pause), text) << pause.count();
}

// A unit follows the digits directly, in either case, as a letter alone or with B or iB; 8Mi is
// neither. 16777216TiB is 2^24 times 2^40, one past the largest value, where a plain product would
// wrap to 0.
TEST(Numbers, SizesTakeUnitsOfPowersOf1024) {
    const std::vector<std::pair<std::string, std::optional<std::uintmax_t>>> cases = {
        {"512", 512},
        {"512B", 512},
        {"8k", 8192},
        {"8KB", 8192},
        {"8KiB", 8192},
        {"16MiB", 16u << 20},
        {"16mib", 16u << 20},
        {"1G", std::uintmax_t{1} << 30},
        {"1TiB", std::uintmax_t{1} << 40},
        {"16777216TiB", std::nullopt}, // 2^64
        {"-8MiB", std::nullopt},
        {"MiB", std::nullopt},
        {"8 MiB", std::nullopt},
        {"8XiB", std::nullopt},
        {"8Mi", std::nullopt},
        {"1.5MiB", std::nullopt},
    };
    for (const auto &[text, value] : cases)
        EXPECT_EQ(parse_size(text), value) << "'" << text << "'";
}

} // namespace
