// ferncove: the command-line tool for a Ferncove site.
#include "commands.hpp"
#include "failure.hpp"
#include "failure_report.hpp"
#include "json_output.hpp"
#include "nearest_name.hpp"
#include "numbers.hpp"
#include "push/cache.hpp"
#include "service_requests.hpp"
#include "steering_guard.hpp"
#include "stop_signal.hpp"
#include "terminal_text.hpp"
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

struct command_line {
    global_options options;
    std::optional<std::string> site;
    std::optional<std::string> list_dir;
    list_details list;
    upload_options upload;
    std::vector<std::string> delete_paths;
    std::uintmax_t delete_max_bytes = batch_limits{}.max_bytes;
    push_options push;
    watch_options watch;
    bool settle_given = false;
};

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

constexpr const char *command_names = "info, list, upload, delete or push";

// "1 to 100000", "0 or more".
std::string range_text(std::uintmax_t lowest, std::uintmax_t highest) {
    if (highest == std::numeric_limits<std::uintmax_t>::max())
        return std::to_string(lowest) + " or more";
    return std::to_string(lowest) + " to " + std::to_string(highest);
}

std::string out_of_range(const std::string &text, std::uintmax_t lowest, std::uintmax_t highest,
                         const char *what) {
    return std::string("needs ") + what + ", " + range_text(lowest, highest) + ", not " +
           shown(text);
}

// CLI11's own conversion would wrap "-1" round to the largest value; only
// plain digits are taken.
CLI::Validator count_from(std::uintmax_t lowest, std::uintmax_t highest) {
    return CLI::Validator(
        [lowest, highest](std::string &text) {
            const auto value = parse_count(text);
            if (!value || *value < lowest || *value > highest)
                return out_of_range(text, lowest, highest, "a whole number");
            return std::string();
        },
        range_text(lowest, highest));
}

CLI::Validator size_from(std::uintmax_t lowest, std::uintmax_t highest) {
    return CLI::Validator(
        [lowest, highest](std::string &text) {
            const auto value = parse_size(text);
            if (!value || *value < lowest || *value > highest)
                return out_of_range(text, lowest, highest, "a byte count (e.g. 8MiB)");
            text = std::to_string(*value);
            return std::string();
        },
        "BYTES");
}

void add_batch_options(CLI::App &command, batch_limits &limits) {
    command
        .add_option("--max-files", limits.max_files, "At most this many files per upload request")
        ->check(count_from(1, 100000))
        ->capture_default_str();
    command
        .add_option("--max-bytes", limits.max_bytes,
                    "At most this many bytes per request, e.g. 8MiB (a larger file goes alone)")
        ->transform(size_from(1, std::uintmax_t{1} << 40))
        ->capture_default_str();
}

void add_commands(CLI::App &app, command_line &cl) {
    CLI::App *info = app.add_subcommand("info", "Show a site's public information (no key needed)");
    info->add_option("SITE", cl.site,
                     "The site's name (required: no key is sent, so the service "
                     "cannot tell which site is meant otherwise)");

    CLI::App *list = app.add_subcommand("list", "List the files of your site");
    list->add_option("DIR", cl.list_dir, "Only this folder");
    list->add_flag("-l,--long", cl.list.long_form,
                   "Each entry with its type (d: a folder), size and update time (UTC), as ls -l "
                   "shows them; with --json, every member the service gave");

    CLI::App *upload = app.add_subcommand("upload", "Upload files to your site");
    upload
        ->add_option("FILE", cl.upload.arguments,
                     "A local file (sent under its base name) or LOCAL=REMOTE")
        ->required();
    upload->add_option("--to", cl.upload.to_dir, "The site folder to put plain FILEs in");
    add_batch_options(*upload, cl.upload.limits);

    CLI::App *remove = app.add_subcommand(
        "delete", "Delete files from your site; a path it does not hold is refused, and then "
                  "nothing is deleted");
    remove->add_option("PATH", cl.delete_paths, "A path on the site")->required();
    remove
        ->add_option("--max-bytes", cl.delete_max_bytes,
                     "At most this many bytes of names per request, e.g. 8MiB")
        ->transform(size_from(1, std::uintmax_t{1} << 40))
        ->capture_default_str();

    CLI::App *push = app.add_subcommand(
        "push", "Upload every file below a local folder under its relative path; links are "
                "followed out of the folder only with --follow-links");
    push->add_option("DIR", cl.push.folder, "The local folder")->required();
    add_batch_options(*push, cl.push.limits);
    push->add_flag("--dry-run", cl.push.dry_run,
                   "Show what would be sent and deleted; change nothing");
    push->add_flag("--include-dotfiles", cl.push.walk.include_dotfiles,
                   "Also upload (and --delete) files and folders whose names start with '.'");
    push->add_flag("-L,--follow-links", cl.push.walk.follow_links,
                   "Follow every link, out of the folder too: send the file it leads to "
                   "under the link's name, walk the folder it leads to below it");
    push->add_flag("--delete", cl.push.delete_missing,
                   "Delete the site's paths that the folder does not have, and first a site "
                   "file where the folder has a folder, or the reverse");
    push->add_option("--exclude", cl.push.excludes,
                     "Leave out what this pattern matches (repeatable), in gitignore's "
                     "syntax, as if after the lines of the folder's .ferncoveignore (any "
                     "subfolder may hold one too)");
    push->add_option("--jobs", cl.push.jobs, "Send this many requests at once")
        ->check(count_from(1, most_jobs))
        ->capture_default_str();
    push->add_flag("--full", cl.push.full,
                   "Read and send every file, also those the record of earlier pushes says "
                   "the site holds unchanged");
    push->add_option("--max-delete", cl.push.max_delete,
                     "Refuse --delete when it would remove more paths than this (a folder's "
                     "contents counted)")
        ->check(count_from(0, std::numeric_limits<std::uintmax_t>::max()))
        ->capture_default_str();
    push->add_flag("--watch", cl.watch.enabled,
                   "After the push, watch the folder and push again what changes, until "
                   "SIGINT or SIGTERM");
    push->add_option_function<long>(
            "--settle",
            [&cl](long ms) {
                cl.watch.settle = std::chrono::milliseconds(ms);
                cl.settle_given = true;
            },
            "With --watch, push once the folder has been quiet this many milliseconds "
            "(default 200)")
        ->check(count_from(least_settle_ms, most_settle_ms));
}

void add_global_options(CLI::App &app, global_options &options) {
    app.add_flag("--json", options.json, "Print results as JSON");
    CLI::Option *quiet = app.add_flag_callback(
        "-q,--quiet", [&options] { options.output = verbosity::quiet; }, "Print errors only");
    CLI::Option *verbose = app.add_flag_callback(
        "-v,--verbose", [&options] { options.output = verbosity::verbose; },
        "Also print each request with its files and outcome, and each unchanged file");
    quiet->excludes(verbose);
    app.add_option("--key-file", options.key_file,
                   "Read the API key from this file (default: $FERNCOVE_API_KEY)");
    app.add_option("--retries", options.retry.retries,
                   "Retry a request that cannot reach the service this many times (a "
                   "refusal is never retried)")
        ->check(count_from(0, 10))
        ->capture_default_str();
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

void show_global_options_in_command_help(CLI::App &app) {
    const std::string footer = global_options_help(app) + "\n" + exit_status_help();
    for (CLI::App *command : app.get_subcommands([](CLI::App *) { return true; }))
        command->footer(footer);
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
            throw failure(failure_kind::usage,
                          "unknown command " + shown(first) +
                              (meant.empty()
                                   ? " (the commands are " + std::string(command_names) + ")"
                                   : meant));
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
                      std::string("a command is required: ") + command_names + " (see --help)");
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
    app.set_version_flag("--version", versions_text);
    app.fallthrough();
    command_line cl;
    add_global_options(app, cl.options);
    add_commands(app, cl);
    show_global_options_in_command_help(app);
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
