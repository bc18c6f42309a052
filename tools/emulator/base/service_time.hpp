// Times as the service writes them in its answers.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace ferncove_emulator {

// The service's time format, e.g. "Tue, 04 Jun 2024 10:20:30 -0000".
std::string service_time(std::time_t when);
std::string now_text();

// The time that starts each line of the log: UTC, to the millisecond,
// e.g. "2027-01-02T16:57:03.123Z".
std::string log_time(std::chrono::system_clock::time_point when);

} // namespace ferncove_emulator
