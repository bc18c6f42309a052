// What the service takes and refuses, kept once for the emulator (which
// refuses by these rules) and the tool (which leaves out before sending
// what the service would refuse, so that one file cannot sink a request).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ferncove_support {

// The largest request body the service takes, the form around the files
// included: 64 MiB.
inline constexpr std::uint64_t largest_request_body = std::uint64_t{64} << 20;

// Its parts: each '/'-separated part of a file path at most this many
// bytes, and the whole path shorter than the other (those of the file
// systems the service stores sites on).
inline constexpr std::size_t longest_path_part = 255;
inline constexpr std::size_t path_length_limit = 4096;

// Why the service refuses `path` as the path of a file on a site, or
// nothing when it takes it. It takes a path that is valid UTF-8, relative
// and '/'-separated, whose every part is non-empty, neither "." nor ".."
// and at most longest_path_part bytes, the whole shorter than
// path_length_limit bytes, with no backslash and no control byte (C0 or
// DEL). Such a path cannot leave the site's folder by itself. The reason
// reads after a name: "skipped a\b.html: the name holds a backslash, ...".
std::optional<std::string_view> refused_path_reason(std::string_view path);

// A path as the service names it in a message: in double quotes, every
// control byte and every byte that is not part of valid UTF-8 as \xHH.
std::string quoted_path(std::string_view path);

// The message of the service's refusal (400, "invalid_path") of a path
// that refused_path_reason() refuses: "\"a\\b.html\" is not a valid file
// path".
std::string invalid_path_message(std::string_view path);

} // namespace ferncove_support
