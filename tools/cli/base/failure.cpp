/*
 * Maps errors to failure kinds, and kinds to messages and exit statuses. Library errors are first
 * sorted by kind_of, and both the wording in explanation and the result of failure_of build on
 * that kind. Stop signals become failures of their own through stopped_by. One table holds the
 * exit statuses, and the help text is generated from it, so the two stay in step.
 */
#include "base/failure.hpp"

#include <csignal>

namespace ferncove_cli {

failure_kind kind_of(const ferncove::error &e) {
    switch (e.meaning()) {
    case ferncove::result::resources:
        return failure_kind::resources;
    case ferncove::result::transfer:
        return failure_kind::request_failed;
    case ferncove::result::no_key:
        return failure_kind::missing_key;
    default: // not JSON, lacking content, or a code this tool does not know
        return failure_kind::unexpected_answer;
    }
}

std::string_view operation_name(ferncove::operation op) {
    switch (op) {
    case ferncove::operation::info:
        return "info";
    case ferncove::operation::list:
        return "list";
    case ferncove::operation::delete_files:
        return "delete";
    case ferncove::operation::upload:
        return "upload";
    }
    // Reached only by a value outside the listed enumerators, which a cast could produce.
    return "request";
}

namespace {

// A failure in transfer is shown as an outage only once it is known to be
// one: upload hands back every answer, and the tool tells a refusal of
// info, list or delete apart before it shows their failure this way.
std::string_view explanation(const ferncove::error &e) {
    switch (kind_of(e)) {
    case failure_kind::request_failed:
        return "cannot reach the service";
    case failure_kind::unexpected_answer:
        // kind_of folds several results into this kind, so the error's own meaning is asked again
        // to single out text that is not JSON.
        return e.meaning() == ferncove::result::not_json
                   ? "the service's answer is not JSON"
                   : "the service's answer lacks what was expected";
    case failure_kind::missing_key:
        return "no usable API key";
    // kind_of returns just four kinds, so what is left here is resources. A new kind returned
    // there needs its own case, or it would be described as lack of memory.
    default:
        return "out of memory or no transfer handle";
    }
}

} // namespace

std::string describe(const ferncove::error &e) {
    std::string line(operation_name(e.op()));
    line += " failed: ";
    line += explanation(e);
    return line;
}

// Runs the work and turns the two known exception types into a value; nullopt means it finished.
// Other exceptions, std::bad_alloc among them, pass through to the caller.
std::optional<told_failure> failure_of(const std::function<void()> &work) {
    try {
        work();
    } catch (const failure &e) {
        return told_failure{e.kind(), e.what()};
    } catch (const ferncove::error &e) {
        return told_failure{kind_of(e), describe(e)};
    }
    return std::nullopt;
}

bool is_stop(failure_kind kind) {
    return kind == failure_kind::interrupted || kind == failure_kind::terminated;
}

std::string_view stop_signal_name(failure_kind kind) {
    // Any kind but interrupted is named SIGTERM, so the answer has meaning only for kinds that
    // is_stop accepts.
    return kind == failure_kind::interrupted ? "SIGINT" : "SIGTERM";
}

failure stopped_by(int signal, std::string_view what_then) {
    const failure_kind kind =
        signal == SIGINT ? failure_kind::interrupted : failure_kind::terminated;
    std::string line = "stopped by ";
    line += stop_signal_name(kind);
    // Appended with no separator, so the caller's text must bring its own leading space or
    // punctuation.
    line += what_then;
    return failure(kind, line);
}

namespace {

// Each row holds a status, a short phrase and the full meaning; the help prints the first and the
// last. Row order is the order of the help.
constexpr exit_status_entry exit_status_table[] = {
    {0, "success", "success"},
    {exit_status(failure_kind::usage), "bad command line", "bad command line"},
    {exit_status(failure_kind::request_failed), "reach",
     "cannot reach the service, or a file is too large to send within the time limit at the rate "
     "seen"},
    {exit_status(failure_kind::refused), "refused the request",
     "the service refused the request (its message is shown when it gives one), or delete "
     "names a path the site does not hold"},
    {exit_status(failure_kind::unexpected_answer), "not what was expected",
     "the service's answer is not what was expected"},
    {exit_status(failure_kind::local_file), "local file or folder cannot be read",
     "a local file or folder cannot be read, or a name cannot be carried"},
    {exit_status(failure_kind::missing_key), "no usable API key",
     "no usable API key, or the service refused the API key (set FERNCOVE_API_KEY or use "
     "--key-file)"},
    {exit_status(failure_kind::resources), "out of memory",
     "out of memory, or no transfer handle could be made"},
    {exit_status(failure_kind::delete_limit), "--max-delete",
     "push --delete would remove more paths than --max-delete allows"},
    {exit_status(failure_kind::site_conflict),
     "the site holds a file where the folder has a folder",
     "push: the site holds a file where the folder has a folder, or the reverse (push --delete "
     "replaces it)"},
    {exit_status(failure_kind::interrupted), "SIGINT",
     "stopped by SIGINT (once the request in progress has ended)"},
    {exit_status(failure_kind::terminated), "SIGTERM", "stopped by SIGTERM (likewise)"},
};

// The width --help's lines are wrapped to.
constexpr std::size_t help_width = 80;

} // namespace

std::span<const exit_status_entry> exit_statuses() {
    // The span points into a static array, so it stays valid for the whole run.
    return exit_status_table;
}

std::string exit_status_help() {
    std::string help = "Exit status:\n";
    for (const exit_status_entry &entry : exit_status_table) {
        // Two spaces, the status and two more spaces: five columns for a one-digit status, which
        // is the indent used for wrapped lines.
        std::string line = "  " + std::to_string(entry.status) + "  ";
        bool first_word = true;
        std::string_view rest = entry.meaning;
        while (!rest.empty()) {
            const std::size_t space = rest.find(' ');
            const std::string_view word = rest.substr(0, space);
            // The npos case needs its own branch: npos + 1 wraps to 0, so substr would return the
            // whole rest again and the loop would never end.
            rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
            // The 1 is the space before the word. A line of 75 characters still takes a 4-letter
            // word, making exactly 80, while a 5-letter one moves down. A word too long for any
            // line is still placed and simply runs over.
            if (!first_word && line.size() + 1 + word.size() > help_width) {
                help += line + "\n";
                line = std::string(5, ' '); // below the text of a one-digit status
            } else if (!first_word) {
                line += ' ';
            }
            line += word;
            // Stays false after a wrap as well; the new line already ends in its indent, and the
            // wrapping branch adds no further space.
            first_word = false;
        }
        // Writes out the last line, which the loop leaves pending.
        help += line + "\n";
    }
    return help;
}

} // namespace ferncove_cli
