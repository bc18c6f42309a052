// The command line declared from the option table, and the completion's
// and the manual's lists made from it.
#include "base/numbers.hpp"
#include "options/command_line.hpp"
#include "options/option_docs.hpp"
#include "options/option_table.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

using namespace ferncove_cli;

namespace {

// Spells an option as the table does, so that the two compare as text: CLI11 keeps names without
// dashes, and j with jobs becomes -j,--jobs. A table entry must therefore list its short names
// first, with no blank after the comma.
std::string names_of(const CLI::Option &option) {
    std::string names;
    for (const std::string &name : option.get_snames())
        names += (names.empty() ? "-" : ",-") + name;
    for (const std::string &name : option.get_lnames())
        names += (names.empty() ? "--" : ",--") + name;
    return names;
}

// The named options of a scope as CLI11 holds them, in order; and the
// operands.
std::vector<std::string> declared(const CLI::App &scope, bool operands = false) {
    std::vector<std::string> found;
    // nonpositional() is true for an option with a dashed name, so the comparison picks those when
    // operands is false and the positional ones when it is true.
    for (const CLI::Option *option : scope.get_options())
        if (option->nonpositional() != operands)
            found.push_back(operands ? option->get_name() : names_of(*option));
    return found;
}

// The table's side of what declared() returns, in table order, so that comparing the two also
// finds options out of order. An empty command stands for the tool itself.
std::vector<std::string> tabled(const std::string &command) {
    std::vector<std::string> found;
    if (!command.empty())
        found.push_back("-h,--help"); // each command's own, copied from the tool's
    for (const option_entry &option : tool_options())
        if (command.empty() ? is_global(option) : takes(option, command))
            found.push_back(option.names);
    return found;
}

// A command line declared and parsed in one step. The options write into cl while app parses, so
// both live in one object. A line that CLI11 refuses throws out of the constructor and fails the
// test.
struct parsed {
    CLI::App app{"ferncove", "ferncove"};
    command_line cl;
    explicit parsed(std::vector<std::string> args) {
        declare_command_line(app, cl, [] { return std::string("versions"); });
        // This overload of parse takes its words from the back, so push site must be handed over
        // as site, push. args is a copy, and the caller's list keeps its order.
        std::reverse(args.begin(), args.end());
        app.parse(args);
    }
};

// The number an option with a default set, where the command given put it.
std::uintmax_t bound_number(option_id id, const command_line &cl) {
    // jobs, max_files and max_bytes are read from push's values; upload keeps limits of its own,
    // which are not looked at here.
    switch (id) {
    case option_id::retries:
        return static_cast<std::uintmax_t>(cl.options.retry.retries);
    case option_id::delete_max_bytes:
        return cl.delete_max_bytes;
    case option_id::max_delete:
        return cl.push.max_delete;
    case option_id::jobs:
        return cl.push.jobs;
    case option_id::max_files:
        return cl.push.limits.max_files;
    case option_id::max_bytes:
        return cl.push.limits.max_bytes;
    case option_id::settle:
        return static_cast<std::uintmax_t>(cl.watch.settle.count());
    // An option that gains a default in the table fails the test here until it has a case above.
    default:
        throw std::logic_error("no number for " + std::to_string(static_cast<int>(id)));
    }
}

// The command lines a README shows: the lines of its code blocks and its
// inline code.
std::vector<std::string> shown_command_lines(const std::string &path) {
    // A file that cannot be opened gives no lines and so an empty result, which the caller must
    // tell from a README without faults.
    std::ifstream in(path);
    std::vector<std::string> shown;
    bool in_block = false;
    for (std::string line; std::getline(in, line);) {
        // The fence itself is never a command line, with or without a language after it. It counts
        // only at the very start of a line.
        if (line.starts_with("```")) {
            in_block = !in_block;
            continue;
        }
        if (in_block) {
            shown.push_back(line);
            continue;
        }
        // Takes the backticks of a line in pairs: two quoted words in one sentence give two
        // entries. One left without a partner ends the search in that line.
        for (std::string::size_type open = line.find('`'); open != std::string::npos;) {
            const std::string::size_type close = line.find('`', open + 1);
            if (close == std::string::npos)
                break;
            // Only what lies between the two: with backticks at 4 and 9, the four characters from
            // 5 on.
            shown.push_back(line.substr(open + 1, close - open - 1));
            open = line.find('`', close + 1);
        }
    }
    return shown;
}

} // namespace

TEST(CommandLine, DeclaresTheTableAndNothingElse) {
    // The line only has to be one that parses; what is compared below is what was declared, not
    // what list was given.
    parsed p({"list"});
    EXPECT_EQ(declared(p.app), tabled(""));
    std::vector<std::string> commands;
    // With a filter, CLI11 returns the declared subcommands that pass it; without one it would
    // return only those parsed, here just list.
    for (const CLI::App *command : p.app.get_subcommands([](const CLI::App *) { return true; }))
        commands.push_back(command->get_name());
    std::vector<std::string> expected_commands;
    for (const command_spec &command : tool_commands()) {
        expected_commands.push_back(command.name);
        const CLI::App &declared_command = *p.app.get_subcommand(command.name);
        EXPECT_EQ(declared(declared_command), tabled(command.name)) << command.name;
        // A list of one: a command that declared a second operand, or none, would fail here.
        EXPECT_EQ(declared(declared_command, true), std::vector<std::string>{command.operand})
            << command.name;
        EXPECT_EQ(declared_command.get_description(), command.help);
    }
    EXPECT_EQ(commands, expected_commands);
    for (const option_entry &entry : tool_options())
        if (!entry.value_name.empty()) {
            // An option shared by several commands is looked up in the first that takes it.
            // get_option throws if the name is not declared there.
            const CLI::App &scope =
                is_global(entry) ? p.app : *p.app.get_subcommand(entry.commands.front());
            const CLI::Option &option = *scope.get_option(option_words(entry).back());
            // Only the start is compared, because CLI11 appends the descriptions of an option's
            // validators to its type name.
            EXPECT_TRUE(option.get_type_name().starts_with(entry.value_name)) << entry.names;
            EXPECT_EQ(option.get_default_str(), entry.default_text) << entry.names;
        }
}

// What --help and the manual say is the default is what a command gets
// without the option.
TEST(CommandLine, EachDefaultShownIsTheOneApplied) {
    for (const option_entry &entry : tool_options()) {
        if (entry.default_text.empty())
            continue;
        // A global option belongs to no command, so push serves as the one to parse.
        const std::string command = is_global(entry) ? "push" : entry.commands.front();
        parsed p(command == "push" ? std::vector<std::string>{"push", "site"}
                                   : std::vector<std::string>{command, "file"});
        // The text shown is read by the rule the option has: a size may carry a unit, which
        // parse_count refuses, so 1KiB must go through parse_size to compare as 1024.
        const auto shown_value = entry.rule.kind == value_rule::size
                                     ? parse_size(entry.default_text)
                                     : parse_count(entry.default_text);
        // Stops the test if the default does not parse, as the next line reads the value and an
        // empty optional has none.
        ASSERT_TRUE(shown_value) << entry.names << " shows " << entry.default_text;
        EXPECT_EQ(bound_number(entry.id, p.cl), *shown_value) << entry.names;
    }
}

// Each option reaches the value of the command it was given to.
TEST(CommandLine, EachOptionSetsItsCommandsValue) {
    // Each case checks its own values and, where commands share an option name, that the other
    // command's value stayed at its default: --max-bytes of upload, delete and push goes to three
    // separate places.
    const std::vector<
        std::pair<std::vector<std::string>, std::function<bool(const command_line &)>>>
        cases = {
            {{"upload", "--max-files", "5", "--max-bytes", "1KiB", "--to", "docs", "a"},
             [](const command_line &cl) {
                 return cl.upload.limits.max_files == 5 && cl.upload.limits.max_bytes == 1024 &&
                        cl.push.limits.max_files == batch_limits{}.max_files &&
                        cl.upload.to_dir == "docs" &&
                        cl.upload.arguments == std::vector<std::string>{"a"};
             }},
            {{"delete", "--max-bytes", "2KiB", "a", "b"},
             [](const command_line &cl) {
                 return cl.delete_max_bytes == 2048 &&
                        cl.push.limits.max_bytes == batch_limits{}.max_bytes &&
                        cl.delete_paths == std::vector<std::string>{"a", "b"};
             }},
            {{"push", "site",      "--dry-run", "--full",      "--delete", "--max-delete",
              "7",    "--exclude", "a",         "--exclude",   "b",        "--include-dotfiles",
              "-L",   "--jobs",    "3",         "--max-files", "9",        "--max-bytes",
              "1MiB", "--watch",   "--settle",  "50"},
             [](const command_line &cl) {
                 // A repeated --exclude adds to the list in the order given and does not replace
                 // the one before.
                 const push_options &push = cl.push;
                 return push.folder == "site" && push.dry_run && push.full && push.delete_missing &&
                        push.max_delete == 7 &&
                        push.excludes == std::vector<std::string>{"a", "b"} &&
                        push.walk.include_dotfiles && push.walk.follow_links && push.jobs == 3 &&
                        push.limits.max_files == 9 && push.limits.max_bytes == 1048576 &&
                        cl.upload.limits.max_files == batch_limits{}.max_files &&
                        cl.watch.enabled && cl.watch.settle.count() == 50 && cl.settle_given;
             }},
            {{"--json", "--key-file", "k", "--retries", "0", "-q", "list", "-l", "docs"},
             [](const command_line &cl) {
                 return cl.options.json && cl.options.key_file == "k" &&
                        cl.options.retry.retries == 0 && cl.options.output == verbosity::quiet &&
                        cl.list.long_form && cl.list_dir == "docs";
             }},
            {{"-v", "info", "site"},
             [](const command_line &cl) {
                 // settle has a value even when the option is absent, so only settle_given can
                 // tell whether it was on the command line.
                 return cl.options.output == verbosity::verbose && cl.site == "site" &&
                        !cl.settle_given;
             }},
        };
    for (const auto &[args, holds] : cases) {
        parsed p(args);
        EXPECT_TRUE(holds(p.cl)) << args.front() << " " << args.back();
    }
}

TEST(OptionDocs, FillTemplatePutsEachPartWhereItsNameStands) {
    // A part put on an indented line takes the indent on each of its lines except blank ones, so
    // LIST becomes tab a, an empty line, tab b. An @ that does not enclose a name stays as it is,
    // as in mail@host.
    const template_parts parts = {{"LIST", "a\n\nb"}, {"WORDS", "x y"}};
    EXPECT_EQ(fill_template("top\n\t@LIST@\nw=\"@WORDS@\" mail@host @ end@\n", parts),
              "top\n\ta\n\n\tb\nw=\"x y\" mail@host @ end@\n");
    // A template that lacks a list, or names one not made, is refused.
    EXPECT_THROW(fill_template("@LIST@\n", parts), std::runtime_error);
    EXPECT_THROW(fill_template("@LIST@ @WORDS@ @OTHER@\n", parts), std::runtime_error);
}

// A small table: the manual describes an option under its first command
// and refers the others to it, under one heading for those in a row.
TEST(OptionDocs, ManualDescribesAnOptionOnceAndRefersToIt) {
    // The lists are made from names and texts, not from the id: exclude is called --mode here.
    const std::vector<option_entry> options = {
        {option_id::json, "--json", "", "", {}, "", completes::nothing, {}, {}, "JSON."},
        {option_id::upload_to, "--to", "DIR", "", {}, "", completes::nothing, {}, {"up"}, "To."},
        {option_id::jobs,
         "-j,--jobs",
         "N",
         "",
         {value_rule::count, 1, 16},
         "4",
         completes::nothing,
         {},
         {"send", "up"},
         "Jobs (@range@, default @default@)."},
        {option_id::max_files,
         "--max-files",
         "N",
         "",
         {},
         "",
         completes::nothing,
         {},
         {"send", "up"},
         "Files."},
        {option_id::exclude,
         "--mode",
         "MODE",
         "",
         {},
         "",
         completes::choices,
         {"fast", "slow"},
         {"send"},
         "Mode."},
        {option_id::full, "--full", "", "", {}, "", completes::nothing, {}, {"send"}, "Full."},
        {option_id::watch, "--watch", "", "", {}, "", completes::nothing, {}, {"send"}, "W."},
    };
    // up comes first here, but the shared options name send first in their own lists. That list
    // decides where an option is described, so up refers to a command that comes after it.
    const std::vector<command_spec> commands = {
        {"up", "", "FILE", "", command_spec::many, completes::files},
        {"send", "", "DIR", "", command_spec::optional_one, completes::folders},
    };
    template_parts parts = manual_parts(options, commands);
    EXPECT_EQ(parts["GLOBAL_OPTIONS"], "*--json*\n\tJSON.");
    // --jobs and --max-files are neighbours in the table and both described under send, so one
    // reference covers them.
    EXPECT_EQ(parts["OPTIONS:up"],
              "*--to* _DIR_\n\tTo.\n\n*-j*, *--jobs* _N_, *--max-files* _N_\n\tAs for *send*.");
    // @range@ and @default@ are filled from the entry's rule and default text: 1, 16 and 4.
    EXPECT_EQ(parts["OPTIONS:send"],
              "*-j*, *--jobs* _N_\n\tJobs (1 to 16, default 4).\n\n*--max-files* _N_\n\tFiles.\n\n"
              "*--mode* _MODE_\n\tMode.\n\n*--full*\n\tFull.\n\n*--watch*\n\tW.");
    // The three options of up are written out, each by its short name if it has one, while the
    // five of send are drawn together as SEND OPTIONS. The operand's form follows the command:
    // dots for many, brackets for an optional one.
    EXPECT_EQ(parts["SYNOPSIS"],
              "*ferncove* [_OPTIONS_] *up* [*--to* _DIR_] [*-j* _N_] [*--max-files* _N_] "
              "_FILE_...\n\n*ferncove* [_OPTIONS_] *send* [_SEND OPTIONS_] [_DIR_]");
    // No part beyond those read above may be made: fill_template refuses a part that its template
    // has no place for.
    EXPECT_EQ(parts.size(), 4u);

    template_parts completion = completion_parts(options, commands);
    // Unlike the synopsis, completion offers both spellings of an option, as either may be typed.
    EXPECT_EQ(completion["COMMAND_OPTIONS"],
              "up) options=\"--to -j --jobs --max-files\" ;;\n"
              "send) options=\"-j --jobs --max-files --mode --full --watch\" ;;");
    EXPECT_EQ(completion["OPERAND_COMPLETIONS"],
              "up) _ferncove_paths -f \"$cur\" ;;\nsend) _ferncove_paths -d \"$cur\" ;;");
    // After an option with fixed choices those are offered; after one with a free value the reply
    // is emptied and the function returns, so nothing unfitting is suggested. Options without a
    // value, such as --full, are not listed.
    EXPECT_EQ(completion["VALUE_COMPLETIONS"],
              "--mode)\n    mapfile -t COMPREPLY < <(compgen -W \"fast slow\" -- \"$cur\")\n"
              "    return ;;\n--to | -j | --jobs | --max-files)\n    COMPREPLY=()\n    return ;;");
}

// Only the EXAMPLES section is checked: --bogus before it and --nope after it are not reported.
// --key-file=k passes, as the name is what stands before the equals sign.
TEST(OptionDocs, ExamplesMayGiveOnlyOptionsOfTheTable) {
    const std::string page = "# DESCRIPTION\n\nferncove --bogus is not an example\n\n"
                             "# EXAMPLES\n\n```\nferncove --key-file=k push d --dry-run\n"
                             "ferncove push d --dryrun -x\n```\n\n# SEE ALSO\nferncove --nope\n";
    // Caught by hand and not with EXPECT_THROW, because the message is compared too: it must name
    // both unknown options, in the order they stand.
    try {
        check_examples(page, "ferncove", tool_options());
        ADD_FAILURE() << "an example with --dryrun was taken";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(),
                     "the EXAMPLES give options that ferncove does not have: --dryrun -x");
    }
    // A section that runs to the end of the page, without a code fence, is read as well.
    EXPECT_NO_THROW(check_examples("# EXAMPLES\nferncove -q list\n", "ferncove", tool_options()));
}

// The READMEs keep prose about the options, and command lines that must
// not give one the tool lacks.
TEST(OptionDocs, ReadmeCommandLinesGiveOnlyOptionsOfTheTable) {
    // The program is recognised with a path before it, and what follows a # is a shell comment, so
    // --nope is not reported.
    EXPECT_EQ(unknown_options("build/tools/cli/ferncove push d --dryrun -q # --nope", "ferncove",
                              tool_options()),
              std::vector<std::string>{"--dryrun"});
    // The brackets of a usage line are not part of the option's name, and && ends the command: --y
    // belongs to x.
    EXPECT_EQ(unknown_options("ferncove upload FILE... [--to DIR] [--bogus] && x --y", "ferncove",
                              tool_options()),
              std::vector<std::string>{"--bogus"});
    for (const char *readme : {"/README.md", "/tools/cli/README.md"}) {
        std::size_t command_lines = 0;
        for (const std::string &line :
             shown_command_lines(FERNCOVE_SOURCE_DIR + std::string(readme))) {
            // Each shown line goes in, whatever it calls; one that does not run ferncove must give
            // nothing.
            EXPECT_EQ(unknown_options(line, "ferncove", tool_options()), std::vector<std::string>{})
                << readme << ": " << line;
            std::istringstream words(line);
            std::string first;
            // The conditional binds more loosely than &&, so this adds 1 when a first word was
            // read and it ends with ferncove, with or without a path. An empty line adds 0.
            command_lines += words >> first && first.ends_with("ferncove") ? 1 : 0;
        }
        // Without this, a README that was not found, or whose code is no longer marked in a way
        // shown_command_lines knows, would pass with nothing checked.
        EXPECT_NE(command_lines, 0u) << readme << " shows no command line of ferncove";
    }
}
