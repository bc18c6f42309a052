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

// A failure in transfer is shown as an outage only once it is known to be
// one: upload hands back every answer, and the tool tells a refusal of
// info, list or delete apart before it shows their failure this way.
std::string_view explanation(const ferncove::error &e) {
    switch (kind_of(e)) {
    case failure_kind::request_failed:
        return "cannot reach the service";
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
           "  2  cannot reach the service (info without an API key at hand: or no such\n"
           "     site), or a file is too large to send within the time limit at the rate\n"
           "     seen\n"
           "  3  the service refused the request (its message is shown when it gives one),\n"
           "     or delete names a path the site does not hold\n"
           "  4  the service's answer is not what was expected\n"
           "  5  a local file or folder cannot be read, or a name cannot be carried\n"
           "  6  no usable API key, or the service refused the API key (set FERNCOVE_API_KEY\n"
           "     or use --key-file)\n"
           "  7  out of memory, or no transfer handle could be made\n"
           "  8  push --delete would remove more paths than --max-delete allows\n"
           "  9  push: the site holds a file where the folder has a folder, or the reverse\n"
           "     (push --delete replaces it)\n"
           "  130  stopped by SIGINT (once the request in progress has ended)\n"
           "  143  stopped by SIGTERM (likewise)\n";
}

} // namespace ferncove_cli
