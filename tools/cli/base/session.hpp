// What every command and every stage of push works in: the options chosen,
// where it prints, how it is stopped, and the account of what it has done
// so far, which the report of a failure part-way tells.
#pragma once

#include "base/backoff.hpp"
#include "base/local_file.hpp"
#include "base/screen.hpp"
#include "json_values.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ferncove_cli {

enum class verbosity { quiet, normal, verbose };

struct global_options {
    bool json = false;
    verbosity output = verbosity::normal;
    std::optional<std::string> key_file;
    retry_policy retry;
};

// What a command has changed on the site so far, for the report of a
// failure part-way.
struct work_done {
    bool uploads_planned = false;
    bool deletions_planned = false;
    std::size_t files_total = 0;
    std::uintmax_t bytes_total = 0;
    std::size_t deletions_total = 0;
    std::size_t requests_succeeded = 0;
    std::vector<uploaded_file> uploaded;
    std::vector<std::string> deleted;
    std::size_t deletions_held = 0;      // push --watch: past --max-delete, not made
    bool unchanged_counted = false;      // push looked for unchanged files
    std::vector<std::string> unchanged;  // their site names
    std::vector<skipped_entry> left_out; // what push's walk left out, for its summary
    std::vector<refused_file> refused;   // what the service refused by name, in that order
};

// What --json prints when a command fails, besides its "error": nothing
// (info, list), the work done (upload, delete, push: empty arrays when
// nothing was done) or a dry run's plan (empty before there is one).
enum class json_on_failure { error_alone, work_done, plan };

struct session {
    // Prints on `out_stream` and `err_stream`, through a screen of its own.
    session(global_options chosen, std::ostream &out_stream, std::ostream &err_stream)
        : options(std::move(chosen)), terminal(std::make_shared<screen>(out_stream, err_stream)),
          out(terminal->out()), err(terminal->err()) {}
    // Prints on `out_stream` and `err_stream` as they are, its progress
    // line on `shared`: the session of one round of a command that has the
    // screen (push --watch), whose streams lead to that screen's if
    // anywhere.
    session(global_options chosen, std::shared_ptr<screen> shared, std::ostream &out_stream,
            std::ostream &err_stream)
        : options(std::move(chosen)), terminal(std::move(shared)), out(out_stream),
          err(err_stream) {}

    global_options options;
    // The owner of the terminal's current line, which out and err go
    // through.
    std::shared_ptr<screen> terminal;
    std::ostream &out;
    std::ostream &err;
    // Where the lines that name the work done go (-v: each request with its
    // files, each deletion request with its paths), when not to err: a
    // round of push --watch sends its notices through a filter of repeated
    // ones (a file unchanged among them), and these past it.
    std::ostream *work_err = nullptr;
    sleeper sleep = real_sleep;
    bool progress = false; // draw a progress line on terminal's err
    // Asked before each request: a signal number stops the command there.
    std::function<int()> stop_signal = [] { return 0; };
    // Asked while files are hashed, before each file and after each MiB
    // read, from every hashing thread at once.
    std::function<int()> hashing_stop_signal = [] { return 0; };
    // Where push keeps its record of what it sent; none: everything is sent.
    std::optional<std::filesystem::path> state_folder;
    work_done done;
    json_on_failure json_failure = json_on_failure::error_alone;
    ferncove_support::json_ptr plan; // with --json, a dry run's plan, printed when the run ends
};

// A line on err, "ferncove: " first. Safe to call from several threads.
void tell_err(session &s, const std::string &line);

// A line on err, as tell_err() writes it, unless --quiet.
void notice_err(session &s, const std::string &line);

// A line that names work done, as tell_err() writes it, on s.work_err when
// set (else on err).
void tell_work(session &s, const std::string &line);

// Throws failure (interrupted or terminated) once a stop signal came.
void stop_if_signalled(session &s);
// The check made while files are hashed: throws failure (interrupted or
// terminated) once hashing_stop_signal tells of a signal. Its message says
// nothing was sent, unless the files are hashed `while_sending` (push
// sends while it hashes): it then says what stop_if_signalled() says.
std::function<void()> hashing_stop_check(session &s, bool while_sending = false);

} // namespace ferncove_cli
