// Numbers given on the command line, and sizes and counts as printed. Only
// plain decimal digits are taken (with a unit for sizes): a sign, a base
// prefix, a fraction or a value too large to hold is refused rather than
// read as some other number.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ferncove_cli {

// "20" -> 20; "-1", "+1", "0x10", "1.5", "", "99999999999999999999" -> none.
std::optional<std::uintmax_t> parse_count(std::string_view text);

// A count of bytes with an optional unit of powers of 1024, any case:
// "512", "512B", "8K", "8KB", "8KiB", "16MiB", "1GiB", "1TiB".
std::optional<std::uintmax_t> parse_size(std::string_view text);

// "1.5 MiB", "512 B".
std::string human_bytes(std::uintmax_t bytes);

// "1 s", "1500 ms".
std::string pause_text(std::chrono::milliseconds pause);

// "1 file", "3 files".
std::string counted(std::size_t count, const char *noun);

} // namespace ferncove_cli
