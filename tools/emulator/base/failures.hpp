// How the store fails: refusals the client is told of (service_error),
// failures of the system (std::system_error with errno), and what goes on
// after a failure only as a line in the log.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace ferncove_emulator {

// A refusal the service reports to the client as an error answer.
class service_error : public std::runtime_error {
  public:
    service_error(int status, std::string type, const std::string &message)
        : std::runtime_error(message), status_(status), type_(std::move(type)), message_(message) {}
    int status() const { return status_; }
    const std::string &type() const { return type_; }
    // The whole message; what() would end at a NUL byte of a name in it.
    const std::string &message() const { return message_; }

  private:
    int status_;
    std::string type_;
    std::string message_;
};

// A name from a request for a message: in quotes, written as printable()
// does.
std::string quoted_name(std::string_view name);

// The refusal (400, "invalid_path") of a path that is no safe site path.
service_error invalid_path(const std::string &path);

// Refuses (service_error 400, "invalid_path") a path that is no safe site
// path (name_checks.hpp).
void require_safe_path(const std::string &path);

// Throws std::system_error with errno, saying what could not be done.
[[noreturn]] void fail_system(const std::string &what);

bool is_error(const std::error_code &error, std::errc kind);

// One line of the log on standard error: the time now (see log_time), a
// space and the entry, written whole with one call, so that lines written
// by workers at once are never mixed. The entry must be printable already.
void write_log(const std::string &entry);

// "TIME ferncove-emulator: TEXT" in the log, the text made printable.
void log_line(const std::string &text);

// A change made to a site's files whose record could not be saved.
void log_unrecorded(const std::exception &failure);

} // namespace ferncove_emulator
