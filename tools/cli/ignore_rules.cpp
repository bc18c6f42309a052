/*
 * Decides which paths are left out, from a list of glob rules. for_folder fills the list from the
 * --exclude patterns and then the ignore file, all through add, which turns leading and trailing
 * slashes into flags. excluded tries the rules in turn and stops at the first match; as no rule
 * can bring an entry back, their order does not change the answer. excluded_or_below repeats that
 * test for each folder above a path, for callers that do not walk down from the root.
 */
#include "ignore_rules.hpp"

#include "failure.hpp"
#include "file_reading.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <optional>

namespace fs = std::filesystem;

namespace ferncove_cli {

namespace {

std::string_view without_trailing_blanks(std::string_view line) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
        // "a\" followed by two spaces loses one and keeps the escaped other.
        if (line.size() >= 2 && line[line.size() - 2] == '\\')
            break;
        line.remove_suffix(1);
    }
    return line;
}

std::string_view without_byte_order_mark(std::string_view text) {
    constexpr std::string_view mark = "\xEF\xBB\xBF";
    if (text.starts_with(mark))
        text.remove_prefix(mark.size());
    return text;
}

std::string_view base_name(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool glob_matches(const std::string &glob, std::string_view subject, int flags) {
    return fnmatch(glob.c_str(), std::string(subject).c_str(), flags) == 0;
}

} // namespace

std::vector<std::string> ignore_file_patterns(std::string_view text, std::string_view source) {
    std::vector<std::string> patterns;
    text = without_byte_order_mark(text);
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        // A last line without a line end gives npos, cut here to the text's size; the second min
        // likewise keeps remove_prefix inside the text.
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        // The CR goes before the blanks, or it would shield them: "*.o \r" must become "*.o".
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        line = without_trailing_blanks(line);
        if (line.empty() || line.front() == '#')
            continue;
        const std::string where = std::string(source) + " line " + std::to_string(number);
        // fnmatch takes a C string, so a pattern would end at the zero byte and match something
        // else.
        if (line.find('\0') != std::string_view::npos)
            throw failure(failure_kind::usage, where + ": a pattern cannot hold a zero byte");
        // Checked here so that the error names the line.
        ignore_rules().add(line, where);
        patterns.emplace_back(line);
    }
    return patterns;
}

void ignore_rules::add(std::string_view pattern, std::string_view source) {
    rule r;
    // "/build/" sets both flags and leaves the glob "build", which then matches only a folder
    // build in the root.
    if (pattern.ends_with('/')) {
        r.folders_only = true;
        pattern.remove_suffix(1);
    }
    if (pattern.starts_with('/')) {
        r.whole_path = true;
        pattern.remove_prefix(1);
    }
    // "/" and "//" are empty by now, and "a//" still ends in '/'.
    if (pattern.empty() || pattern.ends_with('/') || pattern.starts_with('/'))
        throw failure(failure_kind::usage,
                      std::string(source) + ": the pattern names no file or folder");
    if (pattern.find('/') != std::string_view::npos)
        r.whole_path = true;
    r.glob = std::string(pattern);
    rules_.push_back(std::move(r));
}

ignore_rules ignore_rules::for_folder(const fs::path &root,
                                      const std::vector<std::string> &exclude_patterns) {
    ignore_rules rules;
    for (const std::string &pattern : exclude_patterns)
        rules.add(pattern, "--exclude '" + pattern + "'");
    const fs::path file = root / ignore_file_name;
    std::optional<std::string> text;
    try {
        text = read_file_if_present(file.string());
    } catch (const read_failure &e) {
        throw failure(failure_kind::local_file, "cannot read " + file.string() + ": " + e.what());
    }
    if (text) {
        // These patterns have passed add once already, in ignore_file_patterns, where an error
        // could name the line.
        for (const std::string &pattern : ignore_file_patterns(*text, file.string()))
            rules.add(pattern, file.string());
    }
    return rules;
}

bool ignore_rules::excluded(std::string_view relative_path, bool is_folder) const {
    // Compared with the whole path, so "docs/.ferncoveignore" is not covered and goes through the
    // rules like any other file.
    if (relative_path == ignore_file_name && !is_folder)
        return true;
    for (const rule &r : rules_) {
        if (r.folders_only && !is_folder)
            continue;
        const bool matched = r.whole_path ? glob_matches(r.glob, relative_path, FNM_PATHNAME)
                                          : glob_matches(r.glob, base_name(relative_path), 0);
        if (matched)
            return true;
    }
    return false;
}

bool ignore_rules::excluded_or_below(std::string_view relative_path, bool is_folder) const {
    while (relative_path.starts_with('/'))
        relative_path.remove_prefix(1);
    // For "a/b/c.txt" this asks about the folders "a" and "a/b" before the entry itself. The rule
    // "build/" does not match "build/x.o", only the folder above it.
    for (std::size_t slash = relative_path.find('/'); slash != std::string_view::npos;
         slash = relative_path.find('/', slash + 1)) {
        if (excluded(relative_path.substr(0, slash), true))
            return true;
    }
    return excluded(relative_path, is_folder);
}

} // namespace ferncove_cli
