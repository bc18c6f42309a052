#include "options/nearest_name.hpp"

#include <algorithm>

namespace ferncove_cli {

namespace {

// Further than this, a name is a different word rather than a slip.
constexpr std::size_t most_edits = 2;

std::string without_value(const std::string &typed) {
    if (!typed.starts_with("--"))
        return typed;
    return typed.substr(0, typed.find('='));
}

} // namespace

std::size_t edit_distance(const std::string &a, const std::string &b) {
    // Three rows of the table: the one being filled and the two before,
    // which a swap of neighbours looks back to.
    std::vector<std::size_t> before(b.size() + 1), last(b.size() + 1), row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        last[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t replace = last[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            row[j] = std::min({last[j] + 1, row[j - 1] + 1, replace});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                row[j] = std::min(row[j], before[j - 2] + 1);
        }
        before.swap(last);
        last.swap(row);
    }
    return last[b.size()];
}

std::optional<std::string> nearest_name(const std::string &typed,
                                        const std::vector<std::string> &names) {
    const std::string word = without_value(typed);
    const std::size_t dashes = std::min(word.find_first_not_of('-'), word.size());
    const std::size_t letters = word.size() - dashes;
    if (letters == 0)
        return std::nullopt;
    // Fewer edits than the word has letters: `-x` is one edit from `-q`,
    // yet a different option rather than a slip.
    std::size_t fewest = std::min(most_edits + 1, letters);
    std::optional<std::string> nearest;
    for (const std::string &name : names) {
        const std::size_t edits = edit_distance(word, name);
        if (edits < fewest) {
            fewest = edits;
            nearest = name;
        }
    }
    if (nearest)
        return nearest;
    for (const std::string &name : names)
        if (name.starts_with(word))
            return name;
    return std::nullopt;
}

} // namespace ferncove_cli
