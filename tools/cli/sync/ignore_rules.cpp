/*
 * Turns gitignore-style text into rules stored by folder, then answers whether a path is left out.
 * Text goes through ignore_file_patterns to become lines, and add_to makes each a glob with flags
 * under its folder's key in rules_by_folder_. A query in excluded goes from the deepest folder to
 * the root and through each folder's rules backwards, handing globs to glob_matcher until one
 * decides. The order of adding is therefore the order of precedence. A subfolder's file has to be
 * added before the paths below it are asked about.
 */
#include "sync/ignore_rules.hpp"

#include "base/failure.hpp"
#include "base/file_reading.hpp"
#include "base/terminal_text.hpp"
#include "site_path.hpp"

#include <algorithm>
#include <optional>

namespace fs = std::filesystem;

namespace ferncove_cli {

namespace {

// Drops the trailing spaces of a line, as gitignore files do: a space
// escaped with '\' stays, and so does every space before it; a tab is not
// dropped.
std::string_view without_trailing_spaces(std::string_view line) {
    std::size_t end = line.size();
    // Marks where the current run of spaces began. Any other byte clears it, so for "a b  " the
    // space at 1 is forgotten at 'b' and the cut falls at 3, giving "a b".
    std::optional<std::size_t> first_trailing_space;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == ' ') {
            if (!first_trailing_space)
                first_trailing_space = i;
            continue;
        }
        first_trailing_space.reset();
        if (line[i] == '\\' && ++i == line.size())
            return line; // a '\' at the very end escapes nothing
    }
    if (first_trailing_space)
        end = *first_trailing_space;
    return line.substr(0, end);
}

// Left in place, the mark would become part of the first line, which could then neither match its
// name nor be seen as a '#' line.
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

// Expects a name that is_class_name accepted, since any other falls through to the punct test at
// the end. The ranges are ASCII, so a byte from 0x80 up is in no class.
bool in_named_class(std::string_view name, unsigned char c) {
    const bool upper = c >= 'A' && c <= 'Z';
    const bool lower = c >= 'a' && c <= 'z';
    const bool digit = c >= '0' && c <= '9';
    const bool graph = c > ' ' && c < 0x7F;
    if (name == "alpha")
        return upper || lower;
    if (name == "alnum")
        return upper || lower || digit;
    if (name == "digit")
        return digit;
    if (name == "xdigit")
        return digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (name == "upper")
        return upper;
    if (name == "lower")
        return lower;
    if (name == "blank")
        return c == ' ' || c == '\t';
    if (name == "space")
        return c == ' ' || (c >= '\t' && c <= '\r');
    if (name == "cntrl")
        return c < ' ' || c == 0x7F;
    if (name == "graph")
        return graph;
    if (name == "print")
        return graph || c == ' ';
    return graph && !upper && !lower && !digit; // punct
}

// This list and the branches of in_named_class must change together: a name added only here would
// behave as punct.
bool is_class_name(std::string_view name) {
    for (const char *known : {"alpha", "alnum", "digit", "xdigit", "upper", "lower", "blank",
                              "space", "cntrl", "graph", "print", "punct"}) {
        if (name == known)
            return true;
    }
    return false;
}

// A glob of gitignore's syntax matched against a path or a name. A failed
// attempt can tell that no longer match of an enclosing '*' can succeed
// either (the text ran out), or none of a '*' that stops at '/' (the
// attempt needed to cross one): that keeps the search from going back over
// every choice of every '*'.
class glob_matcher {
  public:
    // With `slashes_apart`, no wildcard but "**" matches a '/'.
    glob_matcher(std::string_view glob, std::string_view text, bool slashes_apart)
        : glob_(glob), text_(text), slashes_apart_(slashes_apart) {}

    // At the outermost level every outcome but a match means the same, that the glob does not
    // match.
    bool matches() { return match_from(0, 0) == outcome::match; }

  private:
    // After no_match an enclosing '*' may try its next position; hopeless stops every enclosing
    // star; needs_double_star stops those that cannot cross a '/'.
    enum class outcome { match, no_match, hopeless, needs_double_star };

    // When `malformed` is set, the other two fields carry no result.
    struct bracket {
        bool malformed = false;
        bool matched = false;
        std::size_t end = 0; // just after the closing ']'
    };

    // Walks glob and text in step, one text byte for each glob element, until a '*' hands the rest
    // to match_star, which calls back here for what follows the star. "a*c" on "abbc" matches 'a',
    // then the star tries "c" at 1, 2 and 3 and succeeds at 3.
    outcome match_from(std::size_t g, std::size_t t) {
        for (; g < glob_.size(); ++g, ++t) {
            const char c = glob_[g];
            // Tested before the end of the text, because a star may stand for nothing: "a*"
            // matches "a".
            if (c == '*')
                return match_star(g, t);
            if (t == text_.size())
                return outcome::hopeless;
            const bool at_slash = slashes_apart_ && text_[t] == '/';
            if (c == '?') {
                if (at_slash)
                    return outcome::no_match;
            } else if (c == '[') {
                const bracket b = match_bracket(g, static_cast<unsigned char>(text_[t]));
                // A malformed set fails at whatever position it is tried, so enclosing stars need
                // not go on.
                if (b.malformed)
                    return outcome::hopeless;
                // The slash test is needed besides the set's own answer, since "[!a]" would
                // otherwise accept a '/'.
                if (!b.matched || at_slash)
                    return outcome::no_match;
                // The loop's own ++g then lands just after the ']'.
                g = b.end - 1;
            } else {
                if (c == '\\' && ++g == glob_.size())
                    return outcome::no_match; // a '\' at the end escapes nothing
                // Reads glob_[g] again rather than c, because an escape has moved g on: "\*"
                // compares the '*' as a plain byte.
                if (glob_[g] != text_[t])
                    return outcome::no_match;
            }
        }
        // Text left over is only no_match, as an earlier star may still take more. "*c" on "cc"
        // fails this way at position 0 and matches at 1.
        return t == text_.size() ? outcome::match : outcome::no_match;
    }

    // A "**" that is a whole part of the path: at the start or after '/',
    // at the end or before '/'.
    bool is_whole_part(std::size_t first, std::size_t after) const {
        const bool starts_part = first == 0 || glob_[first - 1] == '/';
        const std::string_view rest = glob_.substr(after);
        return starts_part && (rest.empty() || rest.starts_with('/') || rest.starts_with("\\/"));
    }

    // Tries the glob after the star against the text from t onwards, shortest stretch first. When
    // names alone are matched, slashes_apart_ is false and even a single star may cross a '/'.
    outcome match_star(std::size_t g, std::size_t t) {
        std::size_t after = g + 1;
        bool crosses_slashes = !slashes_apart_;
        if (after < glob_.size() && glob_[after] == '*') {
            // A longer run such as "***" is taken as one "**", which also ensures that what
            // follows a star is not another star.
            while (after < glob_.size() && glob_[after] == '*')
                ++after;
            if (is_whole_part(g, after)) {
                // "**/" may stand for no folder at all.
                if (after < glob_.size() && glob_[after] == '/' &&
                    match_from(after + 1, t) == outcome::match)
                    return outcome::match;
                crosses_slashes = true;
            }
        }
        if (after == glob_.size()) {
            const bool slash_left = text_.find('/', t) != std::string_view::npos;
            return crosses_slashes || !slash_left ? outcome::match : outcome::no_match;
        }
        if (!crosses_slashes && glob_[after] == '/') {
            const std::size_t slash = text_.find('/', t);
            return slash == std::string_view::npos ? outcome::no_match : match_from(after, slash);
        }
        // The rest of the glob is not empty and does not begin with a star, so it needs at least
        // one byte and the end of the text is not tried.
        for (; t < text_.size(); ++t) {
            const outcome rest = match_from(after, t);
            if (rest != outcome::no_match) {
                // A star that crosses slashes can absorb needs_double_star by moving on past the
                // '/'; anything else is final for it too.
                if (!crosses_slashes || rest != outcome::needs_double_star)
                    return rest;
            } else if (!crosses_slashes && text_[t] == '/') {
                // Reached only after the rest was tried at the '/' itself, which an escaped slash
                // needs: in "*\/b" the rest "\/b" matches there.
                return outcome::needs_double_star;
            }
        }
        return outcome::hopeless;
    }

    // The set at glob_[open] == '[' against the byte c: "[abc]", "[a-z]",
    // "[!x]" or "[^x]" (any but), "[]x]" (a leading ']' is plain),
    // "[[:digit:]]"; '\' makes the next byte plain.
    bracket match_bracket(std::size_t open, unsigned char c) const {
        bracket b;
        std::size_t i = open + 1;
        bool negated = false;
        if (i < glob_.size() && (glob_[i] == '!' || glob_[i] == '^')) {
            negated = true;
            ++i;
        }
        // Reset to -1 after a range or a class, so a '-' there is plain: "[a-c-e]" holds a to c,
        // '-' and 'e'.
        int previous = -1; // the byte a '-' would start a range from, if any
        for (bool first = true;; first = false) {
            if (i >= glob_.size()) {
                b.malformed = true;
                return b;
            }
            unsigned char m = static_cast<unsigned char>(glob_[i]);
            // `first` is still true after a '!' or '^', so the set in "[!]x]" holds ']' and 'x'.
            if (m == ']' && !first)
                break;
            if (m == '\\') {
                if (++i == glob_.size())
                    continue; // malformed, on the next turn
                // The escaped byte skips the tests for ']', '-' and '[' and goes on as a plain
                // member, which may also begin a range.
                m = static_cast<unsigned char>(glob_[i]);
            } else if (m == '-' && previous >= 0 && i + 1 < glob_.size() && glob_[i + 1] != ']') {
                std::size_t high_at = i + 1;
                if (glob_[high_at] == '\\' && ++high_at == glob_.size()) {
                    b.malformed = true;
                    return b;
                }
                const auto high = static_cast<unsigned char>(glob_[high_at]);
                // The low end was already counted as a plain byte on the turn before; a range with
                // its ends reversed adds nothing more.
                b.matched |= c >= previous && c <= high;
                previous = -1;
                i = high_at + 1;
                continue;
            } else if (m == '[' && i + 1 < glob_.size() && glob_[i + 1] == ':') {
                // For "[[:digit:]]" i is 1 and close is 9, so the name is the 5 bytes from 3, and
                // reading resumes at the outer ']' at 10.
                const std::size_t close = glob_.find(']', i + 2);
                if (close == std::string_view::npos) {
                    b.malformed = true;
                    return b;
                }
                // In "[[:]" the ':' before the ']' is the opening one. The first test rules that
                // out, as the name's length would wrap below zero.
                if (close > i + 2 && glob_[close - 1] == ':') {
                    const std::string_view name = glob_.substr(i + 2, close - 1 - (i + 2));
                    if (!is_class_name(name)) {
                        b.malformed = true;
                        return b;
                    }
                    b.matched |= in_named_class(name, c);
                    previous = -1;
                    i = close + 1;
                    continue;
                }
                // Not a class: a plain '['.
            }
            b.matched |= c == m;
            previous = m;
            ++i;
        }
        // Flips the result when the set is negated, after every member has been seen.
        b.matched = b.matched != negated;
        b.end = i + 1;
        return b;
    }

    // Views only, so the glob and the text must outlive the matcher; glob_matches uses it within
    // one expression.
    std::string_view glob_;
    std::string_view text_;
    bool slashes_apart_;
};

bool glob_matches(std::string_view glob, std::string_view text, bool slashes_apart) {
    return glob_matcher(glob, text, slashes_apart).matches();
}

} // namespace

std::vector<std::string> ignore_file_patterns(std::string_view text, std::string_view source) {
    std::vector<std::string> patterns;
    text = without_byte_order_mark(text);
    std::size_t number = 0;
    while (!text.empty()) {
        // Counts skipped lines too, so an error gives the line's position in the file.
        ++number;
        // A last line without '\n' makes find return npos; the two min calls keep the cut and the
        // removal within the text.
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        // Tested before any escape is read, so "\#x" stays a pattern, its '\' left for the
        // matcher.
        if (line.empty() || line.front() == '#')
            continue;
        // Comes after the CR is dropped, as spaces in front of a CR would not be trailing ones.
        line = without_trailing_spaces(line);
        if (line.empty())
            continue;
        if (line.find('\0') != std::string_view::npos)
            throw failure(failure_kind::usage, std::string(source) + " line " +
                                                   std::to_string(number) +
                                                   ": a pattern cannot hold a zero byte");
        patterns.emplace_back(line);
    }
    return patterns;
}

// Each step relies on the one before: "!/docs/build/" loses '!', then the last '/', is found to
// hold a '/', loses the first one and is stored as "docs/build" with all three flags set.
bool ignore_rules::add_to(std::vector<rule> &rules, std::string_view pattern) {
    rule r;
    if (pattern.starts_with('!')) {
        r.negated = true;
        pattern.remove_prefix(1);
    }
    if (pattern.ends_with('/')) {
        r.folders_only = true;
        pattern.remove_suffix(1);
    }
    // Sits between the two removals on purpose: the '/' ending "build/" must not tie it to a path,
    // while the one starting "/build" must.
    r.whole_path = pattern.find('/') != std::string_view::npos;
    if (pattern.starts_with('/'))
        pattern.remove_prefix(1); // it only anchors
    // A '/' still at either end means an empty path part, as in "//a". Nothing is added to `rules`
    // then.
    if (pattern.empty() || pattern.starts_with('/') || pattern.ends_with('/'))
        return false;
    r.glob = std::string(pattern);
    rules.push_back(std::move(r));
    return true;
}

void ignore_rules::add(std::string_view pattern, std::string_view source) {
    // A pattern given on its own that names nothing is a mistake (an empty
    // shell variable, say), not a separator as in a file.
    if (!add_to(rules_by_folder_[""], pattern))
        throw failure(failure_kind::usage,
                      std::string(source) + ": the pattern names no file or folder");
}

namespace {

// What `read` reads of a .ferncoveignore shown as `file`; a failure names
// the file.
template <class Read> std::optional<std::string> rules_text(const std::string &file, Read read) {
    // Only read_failure is translated; any other exception passes through unchanged.
    try {
        return read();
    } catch (const read_failure &e) {
        throw failure(failure_kind::local_file, "cannot read " + shown(file) + ": " + e.what());
    }
}

} // namespace

void ignore_rules::read_folder_file(const fs::path &root, std::string_view folder) {
    // `folder` must be relative, since joining an absolute path with '/' would discard `root`. An
    // empty one gives the root's own file.
    const std::string file = (root / fs::path(std::string(folder)) / ignore_file_name).string();
    if (const auto text = rules_text(file, [&] { return read_file_if_present(file); }))
        add_folder_file(folder, *text, file);
}

void ignore_rules::add_folder_file(std::string_view folder, const std::string &text,
                                   const std::string &shown_file) {
    // Appends to what the folder already has, so adding a second text for it gives the later lines
    // precedence.
    std::vector<rule> &rules = rules_by_folder_[std::string(folder)];
    for (const std::string &pattern : ignore_file_patterns(text, shown(shown_file)))
        add_to(rules, pattern); // a line that names nothing matches nothing
}

ignore_rules ignore_rules::for_folder(const fs::path &root,
                                      const std::vector<std::string> &exclude_patterns) {
    ignore_rules rules;
    // The file and the excludes share the key "", so this order lets an --exclude pattern override
    // the file. Subfolder files are not read here.
    rules.read_folder_file(root, "");
    rules.add_excludes(exclude_patterns);
    return rules;
}

ignore_rules ignore_rules::for_folder(int root_folder, const fs::path &root,
                                      const std::vector<std::string> &exclude_patterns) {
    ignore_rules rules;
    const std::string file = (root / ignore_file_name).string();
    if (const auto text = rules_text(file, [&] {
            return read_file_if_present_at(root_folder, std::string(ignore_file_name));
        }))
        rules.add_folder_file("", *text, file);
    rules.add_excludes(exclude_patterns);
    return rules;
}

void ignore_rules::add_excludes(const std::vector<std::string> &patterns) {
    for (const std::string &pattern : patterns)
        add(pattern, "--exclude '" + pattern + "'");
}

// The map's std::less<> lets find take the view without building a string. The pointer refers into
// the map and is null when the folder has no entry.
const std::vector<ignore_rules::rule> *ignore_rules::rules_of(std::string_view folder) const {
    const auto found = rules_by_folder_.find(folder);
    return found == rules_by_folder_.end() ? nullptr : &found->second;
}

bool ignore_rules::excluded(std::string_view relative_path, bool is_folder) const {
    // Comes before the rules, so no '!' pattern can bring such a file back. A folder of that name
    // is judged by the rules.
    if (!is_folder && base_name(relative_path) == ignore_file_name)
        return true;
    // The file of the deepest folder comes last, so it is asked first; in
    // each file the last pattern that matches decides.
    std::size_t folder_end = relative_path.rfind('/');
    // For "a/b/c.txt" the turns are "a/b" with "c.txt", "a" with "b/c.txt", and the root with the
    // whole path.
    for (;;) {
        const bool at_root = folder_end == std::string_view::npos;
        const std::string_view folder = at_root ? "" : relative_path.substr(0, folder_end);
        const std::string_view below =
            at_root ? relative_path : relative_path.substr(folder_end + 1);
        if (const std::vector<rule> *rules = rules_of(folder)) {
            for (auto r = rules->rbegin(); r != rules->rend(); ++r) {
                if (r->folders_only && !is_folder)
                    continue;
                const bool matched = r->whole_path ? glob_matches(r->glob, below, true)
                                                   : glob_matches(r->glob, base_name(below), false);
                // The first hit ends the whole search, so a '!' in a subfolder's file overrides
                // the root's pattern.
                if (matched)
                    return !r->negated;
            }
        }
        if (at_root)
            return false;
        // Searching from just before the current slash moves one folder up. With a leading '/',
        // folder_end reaches 0 and 0 - 1 would wrap, finding the last slash again without end.
        folder_end =
            folder_end == 0 ? std::string_view::npos : relative_path.rfind('/', folder_end - 1);
    }
}

// Folders above are asked as folders, so "build/" covers "build/x.o". One excluded folder settles
// it before the entry's own rules, and any '!' among them, are looked at.
bool ignore_rules::excluded_or_below(std::string_view relative_path, bool is_folder) const {
    relative_path = ferncove_support::normal_site_path(relative_path);
    for (const std::string_view folder : ferncove_support::folders_above(relative_path)) {
        if (excluded(folder, true))
            return true;
    }
    return excluded(relative_path, is_folder);
}

} // namespace ferncove_cli
