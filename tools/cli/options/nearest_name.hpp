// The name a mistyped command or option most likely meant, for a hint in
// the usage error ("did you mean push?").
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ferncove_cli {

// The edits (a byte inserted, removed, replaced, or two neighbours swapped)
// that turn `a` into `b`.
std::size_t edit_distance(const std::string &a, const std::string &b);

// The name among `names` within two edits of `typed` (and fewer than it
// has letters after its dashes), the nearest first (the first listed among
// equals); else the first that `typed` begins; else nothing. An option's
// value after `=` is left out of the comparison.
std::optional<std::string> nearest_name(const std::string &typed,
                                        const std::vector<std::string> &names);

} // namespace ferncove_cli
