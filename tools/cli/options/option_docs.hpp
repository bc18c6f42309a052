// What make_option_docs makes from the option table at build time: the
// parts of the bash completion and of ferncove(1) that list commands and
// options, put into their templates where @NAME@ stands alone or inline.
#pragma once

#include "options/option_table.hpp"

#include <map>
#include <string>
#include <vector>

namespace ferncove_cli {

using template_parts = std::map<std::string, std::string>;

// `text` with each @NAME@ replaced by parts[NAME]; a placeholder alone on
// its line (after indentation) gives each line of its part that
// indentation. Throws std::runtime_error naming a placeholder without a
// part, or a part that no placeholder takes, so that a template cannot
// drop an option list, nor a list be made for nowhere.
std::string fill_template(const std::string &text, const template_parts &parts);

// @GLOBAL_OPTIONS@, @GLOBAL_VALUE_OPTIONS@, @VALUE_COMPLETIONS@,
// @COMMANDS@, @COMMAND_OPTIONS@, @OPERAND_COMPLETIONS@.
template_parts completion_parts(const std::vector<option_entry> &options,
                                const std::vector<command_spec> &commands);

// @SYNOPSIS@, @GLOBAL_OPTIONS@ and @OPTIONS:COMMAND@ for each command that
// has options of its own.
template_parts manual_parts(const std::vector<option_entry> &options,
                            const std::vector<command_spec> &commands);

// The options that `line`, when it runs `program` (by name or path), gives
// and the table lacks: "ferncove push d --dryrun # ..." gives --dryrun.
// The command line ends at a comment, "&&", "|" or ";"; "[--to" is --to.
std::vector<std::string> unknown_options(const std::string &line, const std::string &program,
                                         const std::vector<option_entry> &options);

// Throws std::runtime_error naming each option that a command line of
// `program` in the page's EXAMPLES gives and the table lacks.
void check_examples(const std::string &page, const std::string &program,
                    const std::vector<option_entry> &options);

} // namespace ferncove_cli
