/*
 * Converts between numbers and their text, for input and for display. Parsing is strict:
 * parse_size splits its text into digits and unit, leaves the digits to parse_count, and gives
 * none if either half is bad or the result would overflow. The printing functions have no failure
 * result.
 */
#include "base/numbers.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>
#include <string>

namespace ferncove_cli {

std::optional<std::uintmax_t> parse_count(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    std::uintmax_t value = 0;
    constexpr std::uintmax_t most = std::numeric_limits<std::uintmax_t>::max();
    for (const char ch : text) {
        if (ch < '0' || ch > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uintmax_t>(ch - '0');
        // Tested before multiplying, so value never wraps: at 1844674407370955161 a digit 5 still
        // fits and gives the 64-bit maximum, while a digit 6 is refused.
        if (value > (most - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

namespace {

std::optional<unsigned> power_of_unit(std::string unit) {
    std::transform(unit.begin(), unit.end(), unit.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (unit.empty() || unit == "b")
        return 0u;
    static constexpr const char *prefixes = "kmgt";
    // The position in the list gives the power of 1024, less one: "m" is found at 1, so "MiB" is
    // power 2.
    const std::size_t power = std::string_view(prefixes).find(unit.front());
    if (power == std::string_view::npos)
        return std::nullopt;
    const std::string_view rest = std::string_view(unit).substr(1);
    if (rest.empty() || rest == "b" || rest == "ib")
        return static_cast<unsigned>(power + 1);
    return std::nullopt;
}

} // namespace

std::optional<std::uintmax_t> parse_size(std::string_view text) {
    // Text of digits alone makes the search return npos, which min turns into the full length,
    // leaving an empty unit.
    const std::size_t digits = std::min(text.find_first_not_of("0123456789"), text.size());
    const std::optional<std::uintmax_t> count = parse_count(text.substr(0, digits));
    const std::optional<unsigned> power = power_of_unit(std::string(text.substr(digits)));
    if (!count || !power)
        return std::nullopt;
    // Each power of 1024 is ten bits: "16MiB" shifts 16 by 20 and gives 16777216.
    const unsigned shift = 10 * *power;
    if (shift != 0 && *count > (std::numeric_limits<std::uintmax_t>::max() >> shift))
        return std::nullopt;
    return *count << shift;
}

std::string human_bytes(std::uintmax_t bytes) {
    static constexpr const char *units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024)
        return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // Stops at the last unit, so larger sizes stay in TiB: 2048 TiB prints as "2048.0 TiB".
    while (value >= 1024.0 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string counted(std::size_t count, const char *noun) {
    return std::to_string(count) + ' ' + noun + (count == 1 ? "" : "s");
}

std::string pause_text(std::chrono::milliseconds pause) {
    // Only whole seconds are shortened, so nothing is rounded away; a pause of zero prints "0 s".
    if (pause.count() % 1000 == 0)
        return std::to_string(pause.count() / 1000) + " s";
    return std::to_string(pause.count()) + " ms";
}

} // namespace ferncove_cli
