// What a process has written to a TCP connection on loopback, as the
// kernel tells any process of the same network namespace (sock_diag): for
// a test that must know its child's connection holds the whole of what the
// child wrote.
#pragma once

#include <cstdint>
#include <optional>

namespace ferncove_cli_test {

// Every byte written to the one established TCP connection to 127.0.0.1
// at `port` from the side that connected: sent once (retransmissions
// taken out) or still unsent in its system. None when there is no such
// connection. Throws std::runtime_error when the kernel cannot be asked.
std::optional<std::uint64_t> bytes_written_to(int port);

} // namespace ferncove_cli_test
