/*
 * Turns points in time into UTC text, to the second for answers and to the millisecond for the
 * log.
 */
#include "base/service_time.hpp"

#include <cstdio>

namespace ferncove_emulator {

std::string service_time(std::time_t when) {
    std::tm parts{};
    // Fills the caller's own struct, so threads do not share the static one that gmtime uses.
    gmtime_r(&when, &parts);
    char text[64];
    const size_t length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S -0000", &parts);
    return std::string(text, length);
}

std::string now_text() {
    return service_time(std::time(nullptr));
}

std::string log_time(std::chrono::system_clock::time_point when) {
    // Floored, so that a time is never written as later than it was.
    const auto milliseconds = std::chrono::floor<std::chrono::milliseconds>(when);
    // Flooring leaves a rest of 0 to 999 even before 1970: -1 ms floors to -1 s, and the rest is
    // 999.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(milliseconds);
    const std::time_t whole = std::chrono::system_clock::to_time_t(seconds);
    std::tm parts{};
    gmtime_r(&whole, &parts);
    char text[64];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    std::snprintf(text + length, sizeof text - length, ".%03dZ",
                  static_cast<int>((milliseconds - seconds).count()));
    return text;
}

} // namespace ferncove_emulator
