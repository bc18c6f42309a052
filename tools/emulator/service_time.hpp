// Times as the service writes them in its answers.
#pragma once

#include <ctime>
#include <string>

namespace ferncove_emulator {

// The service's time format, e.g. "Tue, 04 Jun 2024 10:20:30 -0000".
std::string service_time(std::time_t when);
std::string now_text();

} // namespace ferncove_emulator
