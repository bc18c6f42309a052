/*
 * Forwards the classing and escaping of bytes to the shared text helpers and keeps no state.
 */
#include "base/printable.hpp"

namespace ferncove_emulator {

bool is_control_byte(char c) {
    // The cast keeps bytes from 0x80 up from turning negative where char is signed.
    return ferncove_support::is_c0_or_del(static_cast<unsigned char>(c));
}

bool holds_control_byte(std::string_view text) {
    return ferncove_support::holds_c0_or_del(text);
}

std::string printable(std::string_view text) {
    return ferncove_support::hex_escaped(text,
                                         ferncove_support::escaped_bytes::controls_and_broken_utf8);
}

} // namespace ferncove_emulator
