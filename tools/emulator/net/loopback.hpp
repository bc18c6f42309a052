// Which listening addresses the emulator accepts without being told that
// others may reach it.
#pragma once

namespace ferncove_emulator {

// A numeric IPv4 address in 127.0.0.0/8, or ::1.
bool is_loopback_address(const char *address);

} // namespace ferncove_emulator
