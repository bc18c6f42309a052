// Decoding of application/x-www-form-urlencoded text as a server applies
// it, to see exactly which bytes a form or an address carried.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferncove_support {

using form_field = std::pair<std::string, std::string>;

// %XX is a byte, '+' a space; nothing for a '%' without two hex digits.
std::optional<std::string> form_decode(std::string_view text);

// The fields of a form body, decoded and in the body's order; a field
// without '=' has an empty value. Nothing if any part does not decode.
std::optional<std::vector<form_field>> form_fields(std::string_view body);

} // namespace ferncove_support
