// The completion's and the manual's lists, made from the option table.
#include "options/option_docs.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>
#include <stdexcept>

namespace ferncove_cli {
namespace {

// The separator is written only once the text has something in it, so an empty list gives an empty
// text and nothing leads or trails.
std::string joined(const std::vector<std::string> &words, const std::string &separator) {
    std::string text;
    for (const std::string &word : words)
        text += (text.empty() ? "" : separator) + word;
    return text;
}

// A newline at the end adds no empty last line: "a\n\nb\n" gives "a", "" and "b", the same as
// without the last newline.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Blank lines stay empty, so no trailing blanks appear, and the result has no final newline:
// callers add their own.
std::string indented(const std::string &text, const std::string &indent) {
    std::string out;
    const std::vector<std::string> lines = lines_of(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i != 0)
            out += '\n';
        if (!lines[i].empty())
            out.append(indent).append(lines[i]);
    }
    return out;
}

// The colon admits names such as OPTIONS:push. A dash is not admitted, so a command name with one
// could not be a placeholder. The cast matters because isalnum() is undefined for negative values.
bool is_placeholder_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == ':';
}

// The search goes on after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, or the loop would not end.
void replace_all(std::string &text, const std::string &from, const std::string &to) {
    for (std::string::size_type at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The names of options that take a value, each once, in table order.
std::vector<std::string> value_words(const std::vector<option_entry> &options, completes kind,
                                     bool globals_only = false) {
    // Flags carry completes::nothing too, so only value_name tells them from options whose value
    // has no completion. The search in `words` keeps --max-bytes, which has two table entries,
    // from being listed twice.
    std::vector<std::string> words;
    for (const option_entry &option : options)
        if (!option.value_name.empty() && option.value == kind &&
            (!globals_only || is_global(option)))
            for (const std::string &word : option_words(option))
                if (std::find(words.begin(), words.end(), word) == words.end())
                    words.push_back(word);
    return words;
}

std::string paths_call(completes kind) {
    return kind == completes::folders ? "_ferncove_paths -d \"$cur\""
                                      : "_ferncove_paths -f \"$cur\"";
}

// Builds the arms of a bash case on the option before the cursor, such as "--key-file)" with its
// path call. Options of one path kind share an arm, but each option with choices needs its own,
// since its list differs.
std::string value_arms(const std::vector<option_entry> &options) {
    std::vector<std::string> arms;
    for (const completes kind : {completes::files, completes::folders}) {
        const std::vector<std::string> words = value_words(options, kind);
        if (!words.empty())
            arms.push_back(joined(words, " | ") + ")\n    " + paths_call(kind) + "\n    return ;;");
    }
    for (const option_entry &option : options)
        if (option.value == completes::choices)
            arms.push_back(joined(option_words(option), " | ") +
                           ")\n    mapfile -t COMPREPLY < <(compgen -W \"" +
                           joined(option.choices, " ") + "\" -- \"$cur\")\n    return ;;");
    // These options take a value that cannot be guessed, such as --retries; their arm empties
    // COMPREPLY and returns, so nothing is offered.
    const std::vector<std::string> words = value_words(options, completes::nothing);
    if (!words.empty())
        arms.push_back(joined(words, " | ") + ")\n    COMPREPLY=()\n    return ;;");
    return joined(arms, "\n");
}

// An empty command name selects the global options. The pointers lead into `options`, which must
// outlive the result and stay unchanged while it is used.
std::vector<const option_entry *> options_of(const std::vector<option_entry> &options,
                                             const std::string &command) {
    std::vector<const option_entry *> found;
    for (const option_entry &option : options)
        if (command.empty() ? is_global(option) : takes(option, command))
            found.push_back(&option);
    return found;
}

std::string value_part(const option_entry &option) {
    return option.value_name.empty() ? "" : " _" + option.value_name + "_";
}

// The value follows the last name only: "-l,--long" becomes "*-l*, *--long*", and --to becomes
// "*--to* _DIR_".
std::string heading(const option_entry &option) {
    std::vector<std::string> names;
    for (const std::string &word : option_words(option))
        names.push_back("*" + word + "*");
    return joined(names, ", ") + value_part(option);
}

// Works on a copy, so the table keeps its tokens. They must be filled here, because
// fill_template() does not scan the parts it inserts. For --retries, @range@ becomes "0 to 10".
std::string manual_body(const option_entry &option) {
    std::string text = option.manual;
    replace_all(text, "@range@", range_text(option.rule));
    replace_all(text, "@default@", option.default_text);
    return text;
}

// The entries of one list; an option described under another command is
// referred to it, those referred to the same command under one heading.
std::string option_list(const std::vector<const option_entry *> &options,
                        const std::string &command) {
    std::vector<std::string> entries;
    for (std::size_t i = 0; i < options.size(); ++i) {
        const option_entry &option = *options[i];
        // The first command an option lists is the one that describes it. The empty name is tested
        // first because a global option has no front() to read.
        if (command.empty() || option.commands.front() == command) {
            entries.push_back(heading(option) + "\n" + indented(manual_body(option), "\t"));
            continue;
        }
        const std::string &home = option.commands.front();
        std::vector<std::string> headings = {heading(option)};
        // Advancing `i` here keeps the outer loop from listing these options again. Only
        // neighbours merge: under upload, --max-files and --max-bytes share one "As for *push*."
        while (i + 1 < options.size() && options[i + 1]->commands.front() == home)
            headings.push_back(heading(*options[++i]));
        entries.push_back(joined(headings, ", ") + "\n\tAs for *" + home + "*.");
    }
    return joined(entries, "\n\n");
}

// Up to three options are shown in the synopsis, more as [_PUSH OPTIONS_].
std::string synopsis_line(const command_spec &command, const std::vector<option_entry> &options) {
    const std::vector<const option_entry *> own = options_of(options, command.name);
    std::string line = "*ferncove* [_OPTIONS_] *" + command.name + "*";
    // upload has exactly three options and shows each in brackets; push has more and gets [_PUSH
    // OPTIONS_].
    if (own.size() > 3) {
        std::string upper = command.name;
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        line += " [_" + upper + " OPTIONS_]";
    } else {
        for (const option_entry *option : own)
            line += " [*" + option_words(*option).front() + "*" + value_part(*option) + "]";
    }
    const std::string operand = "_" + command.operand + "_";
    switch (command.operands) {
    case command_spec::optional_one:
        return line + " [" + operand + "]";
    case command_spec::one:
        return line + " " + operand;
    case command_spec::many:
        return line + " " + operand + "...";
    }
    return line;
}

} // namespace

// Each line is scanned from left to right, and `used` gathers the names met, so that the parts
// left over can be found once the whole text is read.
std::string fill_template(const std::string &text, const template_parts &parts) {
    std::set<std::string> used;
    std::string out;
    const std::vector<std::string> lines = lines_of(text);
    for (const std::string &line : lines) {
        std::string filled;
        std::string::size_type at = 0;
        while (at < line.size()) {
            const std::string::size_type open = line.find('@', at);
            const std::string::size_type close =
                open == std::string::npos ? open : line.find('@', open + 1);
            const std::string name =
                close == std::string::npos ? "" : line.substr(open + 1, close - open - 1);
            // An "@" that opens no valid name is plain text. Only the text up to and including it
            // is copied, so the next "@" can still open a placeholder: in "a@b c@NAME@", "b c" is
            // rejected and NAME is then found.
            if (name.empty() || !std::all_of(name.begin(), name.end(), is_placeholder_char)) {
                filled += line.substr(at, open == std::string::npos ? open : open + 1 - at);
                at = open == std::string::npos ? line.size() : open + 1;
                continue;
            }
            const auto part = parts.find(name);
            if (part == parts.end())
                throw std::runtime_error("the template's @" + name + "@ has no list to take");
            used.insert(name);
            const std::string before = line.substr(at, open - at);
            // Text after the placeholder, even a blank, makes it inline; then only the part's
            // first line follows `before`, and later lines get no indentation.
            const bool alone = at == 0 && close + 1 == line.size() &&
                               before.find_first_not_of(" \t") == std::string::npos;
            filled += alone ? indented(part->second, before) : before + part->second;
            at = close + 1;
        }
        out += filled + "\n";
    }
    for (const auto &[name, part] : parts)
        if (used.count(name) == 0)
            throw std::runtime_error("the template has no @" + name + "@ for its list");
    return out;
}

template_parts completion_parts(const std::vector<option_entry> &options,
                                const std::vector<command_spec> &commands) {
    std::vector<std::string> globals;
    for (const option_entry *option : options_of(options, ""))
        for (const std::string &word : option_words(*option))
            globals.push_back(word);
    // Grouped by kind of completion, not in table order; the fixed list of kinds decides which
    // options are seen at all.
    std::vector<std::string> global_values;
    for (const completes kind :
         {completes::files, completes::folders, completes::choices, completes::nothing})
        for (const std::string &word : value_words(options, kind, true))
            global_values.push_back(word);

    std::vector<std::string> names, command_options, operands;
    for (const command_spec &command : commands) {
        names.push_back(command.name);
        std::vector<std::string> words;
        for (const option_entry *option : options_of(options, command.name))
            for (const std::string &word : option_words(*option))
                words.push_back(word);
        // A command without options of its own, such as info, gets no arm; list gives: list)
        // options="-l --long" ;;
        if (!words.empty())
            command_options.push_back(command.name + ") options=\"" + joined(words, " ") + "\" ;;");
        if (command.operand_value == completes::files ||
            command.operand_value == completes::folders)
            operands.push_back(command.name + ") " + paths_call(command.operand_value) + " ;;");
    }
    return {
        {"GLOBAL_OPTIONS", joined(globals, " ")},
        {"GLOBAL_VALUE_OPTIONS", joined(global_values, " | ")},
        {"VALUE_COMPLETIONS", value_arms(options)},
        {"COMMANDS", joined(names, " ")},
        {"COMMAND_OPTIONS", joined(command_options, "\n")},
        {"OPERAND_COMPLETIONS", joined(operands, "\n")},
    };
}

template_parts manual_parts(const std::vector<option_entry> &options,
                            const std::vector<command_spec> &commands) {
    template_parts parts = {{"GLOBAL_OPTIONS", option_list(options_of(options, ""), "")}};
    std::vector<std::string> synopsis;
    for (const command_spec &command : commands) {
        synopsis.push_back(synopsis_line(command, options));
        const std::vector<const option_entry *> own = options_of(options, command.name);
        // Without options no part is made, so the template must not hold @OPTIONS:info@, while a
        // command that has options needs its placeholder, or fill_template() throws.
        if (!own.empty())
            parts["OPTIONS:" + command.name] = option_list(own, command.name);
    }
    parts["SYNOPSIS"] = joined(synopsis, "\n\n");
    return parts;
}

std::vector<std::string> unknown_options(const std::string &line, const std::string &program,
                                         const std::vector<option_entry> &options) {
    std::istringstream words(line);
    std::string word;
    if (!(words >> word) || (word != program && !word.ends_with("/" + program)))
        return {};
    // Holds the names of every command together, so an option given to a command that does not
    // take it is not reported.
    std::set<std::string> known;
    for (const option_entry &option : options)
        for (const std::string &name : option_words(option))
            known.insert(name);
    std::vector<std::string> unknown;
    // Separators count only as words of their own, with blanks around them; a "#" ends the line
    // wherever a word starts with it.
    while (words >> word && !word.starts_with('#') && word != "&&" && word != "|" && word != ";") {
        if (word.starts_with('['))
            word.erase(0, 1);
        if (word.ends_with(']'))
            word.pop_back();
        // The value after "=" is left out of the lookup but kept in the report. Names must match
        // whole, so short options run together, as in -qv, are reported.
        if (word.starts_with('-') && known.count(word.substr(0, word.find('='))) == 0)
            unknown.push_back(word);
    }
    return unknown;
}

void check_examples(const std::string &page, const std::string &program,
                    const std::vector<option_entry> &options) {
    std::vector<std::string> unknown;
    bool in_examples = false;
    for (const std::string &line : lines_of(page)) {
        // Only a top-level heading switches the state; a "## " line does not start with "# ", so
        // subsections of EXAMPLES are still checked.
        if (line.starts_with("# "))
            in_examples = line == "# EXAMPLES";
        if (in_examples)
            for (const std::string &word : unknown_options(line, program, options))
                unknown.push_back(word);
    }
    if (!unknown.empty())
        throw std::runtime_error("the EXAMPLES give options that " + program +
                                 " does not have: " + joined(unknown, " "));
}

} // namespace ferncove_cli
