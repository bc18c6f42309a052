#include "failure.hpp"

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
    return "request";
}

namespace {

// The library cannot tell a connection failure from an error status for
// info, list and delete, so that line names both.
std::string_view explanation(const ferncove::error &e) {
    switch (kind_of(e)) {
    case failure_kind::request_failed:
        switch (e.op()) {
        case ferncove::operation::upload:
            return "cannot reach the service";
        case ferncove::operation::info:
            return "the service could not be reached or refused the request (an unknown site "
                   "is refused this way)";
        default:
            return "the service could not be reached or refused the request (a wrong API key "
                   "is refused this way)";
        }
    case failure_kind::unexpected_answer:
        return e.meaning() == ferncove::result::not_json
                   ? "the service's answer is not JSON"
                   : "the service's answer lacks what was expected";
    case failure_kind::missing_key:
        return "no usable API key";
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

std::string exit_status_help() {
    return "Exit status:\n"
           "  0  success\n"
           "  1  bad command line\n"
           "  2  cannot reach the service, it answered with an error status, or a file is\n"
           "     too large to send within the time limit at the rate seen\n"
           "  3  the service refused the request (its message is shown)\n"
           "  4  the service's answer is not what was expected\n"
           "  5  a local file or folder cannot be read, or a name cannot be carried\n"
           "  6  no usable API key (set FERNCOVE_API_KEY or use --key-file)\n"
           "  7  out of memory, or no transfer handle could be made\n"
           "  8  push --delete would remove more paths than --max-delete allows\n"
           "  9  push: the site holds a file where the folder has a folder, or the reverse\n"
           "     (push --delete replaces it)\n"
           "  130  stopped by SIGINT (once the request in progress has ended)\n"
           "  143  stopped by SIGTERM (likewise)\n";
}

} // namespace ferncove_cli
