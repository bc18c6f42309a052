/*
 * Formats times as UTC text; the fixed -0000 fits because gmtime_r() applies no local offset.
 */
#include "service_time.hpp"

namespace ferncove_emulator {

std::string service_time(std::time_t when) {
    std::tm parts{};
    gmtime_r(&when, &parts);
    char text[64];
    const size_t length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S -0000", &parts);
    return std::string(text, length);
}

std::string now_text() {
    return service_time(std::time(nullptr));
}

} // namespace ferncove_emulator
