// Each entry of the option table, declared to CLI11 with its names, help,
// value name, rule and default, and bound to the value it sets.
#include "options/command_line.hpp"

#include "base/failure.hpp"
#include "base/numbers.hpp"
#include "base/terminal_text.hpp"
#include "options/option_table.hpp"

#include <stdexcept>

namespace ferncove_cli {
namespace {

// The failure text of both validators below: CLI11 takes a non-empty string from a validator as a
// refusal and puts it in its parse error.
std::string out_of_range(const std::string &text, const value_rule &rule, const char *what) {
    return std::string("needs ") + what + ", " + range_text(rule) + ", not " + shown(text);
}

// CLI11's own conversion would wrap "-1" round to the largest value; only
// plain digits are taken.
CLI::Validator count_in(const value_rule &rule) {
    // The rule is captured by copy, since the validator runs at parse time, long after this call
    // has returned.
    return CLI::Validator(
        [rule](std::string &text) {
            const auto value = parse_count(text);
            // Both bounds are allowed values: with lowest 1 and highest 8, "1" and "8" pass while
            // "0" and "9" are refused. Text that is no count is caught first, so an empty result
            // is never read.
            if (!value || *value < rule.lowest || *value > rule.highest)
                return out_of_range(text, rule, "a whole number");
            // An empty string tells CLI11 that the value is accepted.
            return std::string();
        },
        range_text(rule));
}

// The count of bytes replaces the text, so that the value bound is read
// from digits alone.
CLI::Validator size_in(const value_rule &rule) {
    return CLI::Validator(
        [rule](std::string &text) {
            const auto value = parse_size(text);
            if (!value || *value < rule.lowest || *value > rule.highest)
                return out_of_range(text, rule, "a byte count (e.g. 8MiB)");
            // Rewritten only once it is in range, so a refusal still quotes what was typed. "8MiB"
            // becomes "8388608", which CLI11 then converts to the bound integer.
            text = std::to_string(*value);
            return std::string();
        },
        "");
}

// Puts what the table says of an option's value onto the declared option. Fields left empty in the
// entry leave CLI11's own behaviour in place.
CLI::Option *with_rule(CLI::Option *option, const option_entry &entry) {
    if (!entry.value_name.empty())
        option->type_name(entry.value_name);
    // check() only judges the text, while transform() keeps the change a validator makes to it. A
    // size needs the second, or its unit would reach the integer conversion.
    if (entry.rule.kind == value_rule::count)
        option->check(count_in(entry.rule));
    else if (entry.rule.kind == value_rule::size)
        option->transform(size_in(entry.rule));
    // This sets only the text that help shows. The value used when the option is absent is the
    // initial one of the bound field, so the two must be kept equal.
    if (!entry.default_text.empty())
        option->default_str(entry.default_text);
    return option;
}

// CLI11 picks the conversion from the type of `value` and writes to it during the parse, so the
// reference must stay valid until then.
template <typename Value>
CLI::Option *value_option(CLI::App &scope, const option_entry &entry, Value &value) {
    return with_rule(scope.add_option(entry.names, value, entry.help), entry);
}

// A flag does not go through with_rule: a value name, rule or default in its entry has no effect.
CLI::Option *flag(CLI::App &scope, const option_entry &entry, bool &value) {
    return scope.add_flag(entry.names, value, entry.help);
}

// upload and push share the option entries for limits but keep separate values. The result is a
// reference because CLI11 writes through it later; a copy would lose what was typed.
batch_limits &limits_of(const std::string &command, command_line &cl) {
    if (command == "upload")
        return cl.upload.limits;
    if (command == "push")
        return cl.push.limits;
    throw std::logic_error("no batch limits for " + command);
}

// Binds one entry to its field by id. `command` is empty for a global option and matters only to
// the two limits, which exist once for each command that takes them.
CLI::Option *declare(CLI::App &scope, const option_entry &entry, const std::string &command,
                     command_line &cl, const std::function<std::string()> &versions) {
    switch (entry.id) {
    case option_id::json:
        return flag(scope, entry, cl.options.json);
    case option_id::key_file:
        return value_option(scope, entry, cl.options.key_file);
    case option_id::retries:
        return value_option(scope, entry, cl.options.retry.retries);
    // quiet and verbose write different values to one field, so they need callbacks rather than a
    // bool each. declare_command_line makes them exclude each other.
    case option_id::quiet:
        return scope.add_flag_callback(
            entry.names, [&cl] { cl.options.output = verbosity::quiet; }, entry.help);
    case option_id::verbose:
        return scope.add_flag_callback(
            entry.names, [&cl] { cl.options.output = verbosity::verbose; }, entry.help);
    case option_id::version:
        return scope.set_version_flag(entry.names, versions, entry.help);
    // This replaces the help flag that CLI11 gives a new app, so that the names and text come from
    // the table.
    case option_id::help:
        return scope.set_help_flag(entry.names, entry.help);
    case option_id::list_long:
        return flag(scope, entry, cl.list.long_form);
    case option_id::upload_to:
        return value_option(scope, entry, cl.upload.to_dir);
    case option_id::delete_max_bytes:
        return value_option(scope, entry, cl.delete_max_bytes);
    case option_id::dry_run:
        return flag(scope, entry, cl.push.dry_run);
    case option_id::full:
        return flag(scope, entry, cl.push.full);
    case option_id::delete_missing:
        return flag(scope, entry, cl.push.delete_missing);
    case option_id::max_delete:
        return value_option(scope, entry, cl.push.max_delete);
    case option_id::exclude:
        return value_option(scope, entry, cl.push.excludes);
    case option_id::include_dotfiles:
        return flag(scope, entry, cl.push.walk.include_dotfiles);
    case option_id::follow_links:
        return flag(scope, entry, cl.push.walk.follow_links);
    case option_id::jobs:
        return value_option(scope, entry, cl.push.jobs);
    case option_id::max_files:
        return value_option(scope, entry, limits_of(command, cl).max_files);
    case option_id::max_bytes:
        return value_option(scope, entry, limits_of(command, cl).max_bytes);
    case option_id::watch:
        return flag(scope, entry, cl.watch.enabled);
    // The callback runs only when the option is given, which sets settle_given apart from a
    // default left in place. main needs that to refuse --settle without --watch.
    case option_id::settle:
        return with_rule(scope.add_option_function<long>(
                             entry.names,
                             [&cl](long ms) {
                                 cl.watch.settle = std::chrono::milliseconds(ms);
                                 cl.settle_given = true;
                             },
                             entry.help),
                         entry);
    }
    // Reached when an id has no case above: a new option in the table needs one here, or declaring
    // it throws before anything is parsed.
    throw std::logic_error("an option the command line does not declare: " + entry.names);
}

// info takes its SITE as optional, so that it can say why it needs one.
CLI::Option *declare_operand(CLI::App &command, const command_spec &entry, command_line &cl) {
    if (entry.name == "info")
        return command.add_option(entry.operand, cl.site, entry.operand_help);
    // Not required either: without an operand, list_dir stays empty and the command is still
    // accepted.
    if (entry.name == "list")
        return command.add_option(entry.operand, cl.list_dir, entry.operand_help);
    if (entry.name == "upload")
        return command.add_option(entry.operand, cl.upload.arguments, entry.operand_help)
            ->required();
    if (entry.name == "delete")
        return command.add_option(entry.operand, cl.delete_paths, entry.operand_help)->required();
    if (entry.name == "push")
        return command.add_option(entry.operand, cl.push.folder, entry.operand_help)->required();
    // Commands are matched by name, so one added to or renamed in the table needs its branch here
    // too.
    throw std::logic_error("a command the command line does not declare: " + entry.name);
}

// The global options as the help of a command shows them: they may go
// after the command too, so its help lists them beside its own.
std::string global_options_help(const CLI::App &app) {
    const CLI::Formatter format;
    std::string text = "Global options (before or after the command):\n";
    for (const CLI::Option *option : app.get_options())
        if (option != app.get_help_ptr() && option != app.get_version_ptr())
            text += format.make_option(option, false);
    return text;
}

} // namespace

void declare_command_line(CLI::App &app, command_line &cl,
                          const std::function<std::string()> &versions) {
    // The global options first: a command copies the help flag of the
    // tool as it is when the command is added.
    CLI::Option *quiet = nullptr;
    CLI::Option *verbose = nullptr;
    for (const option_entry &entry : tool_options())
        if (is_global(entry)) {
            CLI::Option *option = declare(app, entry, "", cl, versions);
            if (entry.id == option_id::quiet)
                quiet = option;
            else if (entry.id == option_id::verbose)
                verbose = option;
        }
    // One call is enough, as CLI11 records the exclusion on both options, whichever is typed
    // first.
    if (quiet != nullptr && verbose != nullptr)
        quiet->excludes(verbose);

    // Built after the loop above, because it reads the global options back from `app`; any
    // declared later would be absent from every command's help.
    const std::string footer = global_options_help(app) + "\n" + exit_status_help();
    for (const command_spec &command_spec : tool_commands()) {
        CLI::App *command = app.add_subcommand(command_spec.name, command_spec.help);
        declare_operand(*command, command_spec, cl);
        // An entry is declared anew for each command that takes it: --max-bytes style limits of
        // upload and push come from the same table but end in different fields.
        for (const option_entry &entry : tool_options())
            if (takes(entry, command_spec.name))
                declare(*command, entry, command_spec.name, cl, versions);
        command->footer(footer);
    }
}

} // namespace ferncove_cli
