// ferncove: the command-line tool for a Ferncove site.
#include "base/failure.hpp"
#include "base/json_output.hpp"
#include "base/service_requests.hpp"
#include "base/steering_guard.hpp"
#include "base/stop_signal.hpp"
#include "base/terminal_text.hpp"
#include "commands/commands.hpp"
#include "options/command_line.hpp"
#include "options/nearest_name.hpp"
#include "options/option_table.hpp"
#include "output/failure_report.hpp"
#include "sync/record.hpp"
#include "watch/push_watch.hpp"

#include <CLI/CLI.hpp>
#include <curl/curl.h>
#include <ferncove.h>
#include <ferncove.hpp>
#include <jansson.h>

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <new>
#include <optional>

namespace {

using namespace ferncove_cli;

// The tool's version and those of the libraries it runs with. The
// library's is the one it was built against: it has no call that tells.
std::string versions_text() {
    const curl_version_info_data *curl = curl_version_info(CURLVERSION_NOW);
    return std::string("ferncove ") + FERNCOVE_CLI_VERSION + "\nlibferncove " +
           std::to_string(FERNCOVE_VERSION_MAJOR) + "." + std::to_string(FERNCOVE_VERSION_MINOR) +
           "." + std::to_string(FERNCOVE_VERSION_PATCH) + "\nlibcurl " +
           (curl != nullptr && curl->version != nullptr ? curl->version : "unknown") +
           "\njansson " + jansson_version_str();
}

// The names a word left over may have meant: the commands at the top, or
// the options of the command given and the global ones.
std::vector<std::string> command_words(const CLI::App &app) {
    std::vector<std::string> words;
    for (const CLI::App *command : app.get_subcommands([](const CLI::App *) { return true; }))
        words.push_back(command->get_name());
    return words;
}

std::vector<std::string> option_words(const CLI::App &app) {
    std::vector<const CLI::App *> scopes = {&app};
    for (const CLI::App *command : app.get_subcommands())
        scopes.push_back(command);
    std::vector<std::string> words;
    for (const CLI::App *scope : scopes)
        for (const CLI::Option *option : scope->get_options()) {
            for (const std::string &name : option->get_lnames())
                words.push_back("--" + name);
            for (const std::string &name : option->get_snames())
                words.push_back("-" + name);
        }
    return words;
}

std::string hint(const std::string &typed, const std::vector<std::string> &words) {
    const std::optional<std::string> meant = nearest_name(typed, words);
    return meant ? "; did you mean " + *meant + "?" : "";
}

// An option of the command given, left over because it came before the
// command's name ("ferncove --jobs 2 push site"): the command that takes it.
std::optional<std::string> command_taking(const CLI::App &app, const std::string &typed) {
    for (const CLI::App *command : app.get_subcommands())
        for (const CLI::Option *option : command->get_options())
            if (option->check_name(typed))
                return command->get_name();
    return std::nullopt;
}

// Arguments that CLI11 left over: at the top, a word in place of a command
// is an unknown command.
void refuse_leftovers(const CLI::App &app) {
    const std::vector<std::string> leftovers = app.remaining();
    if (!leftovers.empty()) {
        const std::string &first = leftovers.front();
        const bool option = first.starts_with('-');
        if (app.get_subcommands().empty() && !option) {
            const std::string meant = hint(first, command_words(app));
            throw failure(
                failure_kind::usage,
                "unknown command " + shown(first) +
                    (meant.empty() ? " (the commands are " + command_names_text() + ")" : meant));
        }
        if (const std::optional<std::string> command =
                option ? command_taking(app, first) : std::nullopt)
            throw failure(failure_kind::usage, "unexpected argument " + shown(first) +
                                                   ": it is an option of " + *command +
                                                   ", so it goes after " + *command);
        throw failure(failure_kind::usage, "unexpected argument " + shown(first) +
                                               (option ? hint(first, option_words(app)) : ""));
    }
    if (app.get_subcommands().empty())
        throw failure(failure_kind::usage,
                      "a command is required: " + command_names_text() + " (see --help)");
}

// Options of push that go together, or not at all.
void refuse_watch_mismatch(const command_line &cl) {
    if (cl.watch.enabled && cl.push.dry_run)
        throw failure(failure_kind::usage, "--watch sends what changes, so it cannot go with "
                                           "--dry-run (see --help)");
    if (cl.settle_given && !cl.watch.enabled)
        throw failure(failure_kind::usage, "--settle is the quiet time of --watch, which is not "
                                           "given (see --help)");
}

// Before any request: a half-set environment would send the request,
// and the key, to the real service.
void refuse_half_set_steering() {
    if (const auto reason =
            half_set_steering(std::getenv("FERNCOVE_CONNECT_TO"), std::getenv("FERNCOVE_CAINFO"),
                              std::getenv("LD_PRELOAD"), steering_preload_in_force()))
        throw failure(failure_kind::usage, *reason);
}

void run(const CLI::App &app, session &s, const command_line &cl) {
    refuse_half_set_steering();
    if (app.got_subcommand("info"))
        run_info(s, cl.site);
    else if (app.got_subcommand("list"))
        run_list(s, cl.list_dir, cl.list);
    else if (app.got_subcommand("upload"))
        run_upload(s, cl.upload);
    else if (app.got_subcommand("delete"))
        run_delete(s, cl.delete_paths, cl.delete_max_bytes);
    else if (app.got_subcommand("push"))
        run_push(s, cl.push);
}

// A failure before any command ran: its line on stderr and, with --json,
// the object that every failing run prints on stdout.
int early_failure(failure_kind kind, const std::string &line, bool json) {
    write_line(std::cerr, "ferncove: " + line);
    if (json) {
        json_ptr object = new_object();
        set(*object, "error", error_json(exit_status(kind), line));
        std::cout << dump(*object) << std::flush;
    }
    return exit_status(kind);
}

} // namespace

int main(int argc, char **argv) {
    // Named, so that the usage line says "ferncove" rather than the path
    // the tool was started by.
    CLI::App app("ferncove: manage a Ferncove site from the command line.\n"
                 "The API key is read from $FERNCOVE_API_KEY or --key-file, never from an "
                 "argument.",
                 "ferncove");
    app.footer(exit_status_help());
    app.fallthrough();
    command_line cl;
    declare_command_line(app, cl, versions_text);
    // Set after the commands are added, so that they do not take it over:
    // what is left at the top is then refused by name.
    app.allow_extras();

    try {
        app.parse(argc, argv);
        refuse_leftovers(app);
        refuse_watch_mismatch(cl);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        // --json counts once it was read, wherever the error is.
        return early_failure(failure_kind::usage, std::string(e.what()) + " (see --help)",
                             app.count("--json") != 0);
    } catch (const failure &e) {
        return early_failure(failure_kind::usage, e.what(), cl.options.json);
    }

    // Before any thread starts, as libcurl asks: push sends from several.
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        return early_failure(failure_kind::resources, "cannot set up libcurl", cl.options.json);
    session s{cl.options, std::cout, std::cerr};
    s.state_folder = state_folder_from(std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
    s.progress = isatty(STDERR_FILENO) == 1;
    // Sizes in units for people; a pipe or a file gets bytes, as ls -l
    // gives them.
    cl.list.sizes = isatty(STDOUT_FILENO) == 1 ? size_units::human : size_units::bytes;
    s.sleep = sleep_unless_stopped;
    s.stop_signal = stop_signal_received;
    s.hashing_stop_signal = stop_signal_received;
    catch_stop_signals();
    try {
        // Every request of the command keeps its connection for the next,
        // a watch's across its rounds.
        const kept_connections connections;
        if (app.got_subcommand("push") && cl.watch.enabled) {
            const int status = run_reported(s, [](session &) { refuse_half_set_steering(); });
            if (status != 0)
                return status;
            return watch_push(s, cl.push, cl.watch, stop_signal_descriptor());
        }
        return run_reported(s, [&](session &current) { run(app, current, cl); });
    } catch (const std::bad_alloc &) {
        write_line(s.err, "ferncove: out of memory");
        return exit_status(failure_kind::resources);
    }
}
