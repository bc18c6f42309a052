/*
 * Builds the store's refusals and system errors, and writes the log lines for failures that do not
 * stop the work.
 */
#include "base/failures.hpp"

#include "base/name_checks.hpp"
#include "base/printable.hpp"
#include "base/service_time.hpp"
#include "service_rules.hpp"

#include <cerrno>
#include <cstdio>

namespace ferncove_emulator {

std::string quoted_name(std::string_view name) {
    return ferncove_support::quoted_path(name);
}

service_error invalid_path(const std::string &path) {
    return service_error(400, "invalid_path", ferncove_support::invalid_path_message(path));
}

void require_safe_path(const std::string &path) {
    if (!is_safe_site_path(path))
        throw invalid_path(path);
}

void fail_system(const std::string &what) {
    // Reads errno here, so nothing that may change it should run between the failed call and this
    // one.
    throw std::system_error(errno, std::generic_category(), what);
}

bool is_error(const std::error_code &error, std::errc kind) {
    // Error codes are equal only if value and category both match; make_error_code gives the
    // generic category, the one fail_system uses.
    return error == std::make_error_code(kind);
}

void write_log(const std::string &entry) {
    std::fprintf(stderr, "%s %s\n", log_time(std::chrono::system_clock::now()).c_str(),
                 entry.c_str());
}

void log_line(const std::string &text) {
    write_log("ferncove-emulator: " + printable(text));
}

void log_unrecorded(const std::exception &failure) {
    log_line(std::string("the change is made, but not yet recorded: ") + failure.what());
}

} // namespace ferncove_emulator
