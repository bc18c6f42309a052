// The tool's commands and options, each written once: the command line is
// declared from this table (command_line.cpp), and the bash completion and
// the option lists of ferncove(1) are made from it at build time
// (make_option_docs), so that none of them can name an option the others
// lack, or a range or a default that is not the one the tool applies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ferncove_cli {

// Each option the tool declares; the declaration binds each to its value.
enum class option_id {
    help,
    version,
    json,
    key_file,
    retries,
    quiet,
    verbose,
    list_long,
    upload_to,
    delete_max_bytes,
    dry_run,
    full,
    delete_missing,
    max_delete,
    exclude,
    include_dotfiles,
    follow_links,
    jobs,
    max_files,
    max_bytes,
    watch,
    settle,
};

// What the completion offers for a value (an option's, or a command's
// operands).
enum class completes { nothing, files, folders, choices };

// What a value must be: any text, or plain digits (a count, or a byte
// count with an optional unit) from `lowest` to `highest`.
struct value_rule {
    enum kind { text, count, size } kind = text;
    std::uintmax_t lowest = 0;
    std::uintmax_t highest = 0;
};

struct option_entry {
    option_id id;
    std::string names;      // as CLI11 takes them: "-q,--quiet"
    std::string value_name; // "N", "FILE"; empty: a flag
    std::string help;       // the line of --help
    value_rule rule;
    std::string default_text; // as given on the command line ("16MiB"); empty: none
    completes value = completes::nothing;
    std::vector<std::string> choices; // with completes::choices
    // "" for a global option; else the commands that take it, the first
    // being the one whose section of the manual describes it: the others
    // refer to it.
    std::vector<std::string> commands;
    // Its entry in ferncove(1), in scdoc, without indentation; @range@ and
    // @default@ stand for the rule's range and the default.
    std::string manual;
};

struct command_spec {
    std::string name;
    std::string help; // the line of --help
    std::string operand;
    std::string operand_help;
    enum arity { optional_one, one, many } operands = one;
    completes operand_value = completes::nothing;
};

// In the order --help lists them and ferncove(1) describes them.
const std::vector<option_entry> &tool_options();
const std::vector<command_spec> &tool_commands();

bool is_global(const option_entry &option);
bool takes(const option_entry &option, const std::string &command);
// "--max-files", "-q", "--quiet": each name with its dashes.
std::vector<std::string> option_words(const option_entry &option);
// "1 to 100000", "0 or more".
std::string range_text(const value_rule &rule);
// "info, list, upload, delete or push".
std::string command_names_text();

} // namespace ferncove_cli
