// ferncove: the command-line tool for a Ferncove site.
#include "commands.hpp"
#include "failure.hpp"

#include <CLI/CLI.hpp>
#include <ferncove.hpp>

#include <unistd.h>

#include <iostream>
#include <new>

namespace {

using namespace ferncove_cli;

struct command_line {
    global_options options;
    std::optional<std::string> site;
    std::optional<std::string> list_dir;
    upload_options upload;
    std::vector<std::string> delete_paths;
    push_options push;
};

void add_batch_options(CLI::App &command, batch_limits &limits) {
    command.add_option("--max-files", limits.max_files, "At most this many files per request")
        ->check(CLI::Range(std::size_t{1}, std::size_t{100000}))
        ->capture_default_str();
    command
        .add_option("--max-bytes", limits.max_bytes,
                    "At most this many bytes per request, e.g. 8MiB (a larger file goes alone)")
        ->transform(CLI::AsSizeValue(false))
        ->check(CLI::Range(std::uintmax_t{1}, std::uintmax_t{1} << 40))
        ->capture_default_str();
}

void add_commands(CLI::App &app, command_line &cl) {
    CLI::App *info = app.add_subcommand("info", "Show a site's public information (no key needed)");
    info->add_option("SITE", cl.site, "The site's name; none asks for the service's default");

    CLI::App *list = app.add_subcommand("list", "List the files of your site");
    list->add_option("DIR", cl.list_dir, "Only this folder");

    CLI::App *upload = app.add_subcommand("upload", "Upload files to your site");
    upload
        ->add_option("FILE", cl.upload.arguments,
                     "A local file (sent under its base name) or LOCAL=REMOTE")
        ->required();
    upload->add_option("--to", cl.upload.to_dir, "The site folder to put plain FILEs in");
    add_batch_options(*upload, cl.upload.limits);

    CLI::App *remove = app.add_subcommand("delete", "Delete files from your site");
    remove->add_option("PATH", cl.delete_paths, "A path on the site")->required();

    CLI::App *push = app.add_subcommand(
        "push", "Upload every file below a local folder under its relative path; links are "
                "never followed out of the folder");
    push->add_option("DIR", cl.push.folder, "The local folder")->required();
    add_batch_options(*push, cl.push.limits);
    push->add_flag("--dry-run", cl.push.dry_run,
                   "Show what would be sent and deleted; change nothing");
    push->add_flag("--include-dotfiles", cl.push.walk.include_dotfiles,
                   "Also upload (and --delete) files and folders whose names start with '.'");
    push->add_flag("--delete", cl.push.delete_missing,
                   "Delete the site's files that the folder does not have");
    push->add_option("--max-delete", cl.push.max_delete,
                     "Refuse --delete when it would remove more files than this")
        ->capture_default_str();
}

void add_global_options(CLI::App &app, global_options &options) {
    app.add_flag("--json", options.json, "Print results as JSON");
    app.add_option("--key-file", options.key_file,
                   "Read the API key from this file (default: $FERNCOVE_API_KEY)");
    app.add_option("--retries", options.retry.retries,
                   "Retry a request that failed in transfer this many times")
        ->check(CLI::Range(0, 10))
        ->capture_default_str();
}

void run(CLI::App &app, command_line &cl) {
    session s{cl.options, std::cout, std::cerr};
    s.progress = isatty(STDERR_FILENO) == 1;
    if (app.got_subcommand("info"))
        run_info(s, cl.site);
    else if (app.got_subcommand("list"))
        run_list(s, cl.list_dir);
    else if (app.got_subcommand("upload"))
        run_upload(s, cl.upload);
    else if (app.got_subcommand("delete"))
        run_delete(s, cl.delete_paths);
    else if (app.got_subcommand("push"))
        run_push(s, cl.push);
}

int fail(const std::string &line, failure_kind kind) {
    std::cerr << "ferncove: " << line << '\n';
    return exit_status(kind);
}

} // namespace

int main(int argc, char **argv) {
    CLI::App app("ferncove: manage a Ferncove site from the command line.\n"
                 "The API key is read from $FERNCOVE_API_KEY or --key-file, never from an "
                 "argument.");
    app.footer(exit_status_help());
    app.require_subcommand(1);
    app.fallthrough();
    command_line cl;
    add_global_options(app, cl.options);
    add_commands(app, cl);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        app.exit(e);
        return exit_status(failure_kind::usage);
    }

    try {
        run(app, cl);
        std::cout.flush();
        if (!std::cout)
            return fail("cannot write the output", failure_kind::local_file);
        return 0;
    } catch (const failure &e) {
        return fail(e.what(), e.kind());
    } catch (const ferncove::error &e) {
        return fail(describe(e), kind_of(e));
    } catch (const std::bad_alloc &) {
        return fail("out of memory", failure_kind::resources);
    }
}
