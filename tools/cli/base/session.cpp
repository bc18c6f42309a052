#include "base/session.hpp"

#include "base/failure.hpp"
#include "base/terminal_text.hpp"

#include <mutex>

namespace ferncove_cli {

namespace {

std::mutex one_line_at_a_time;

} // namespace

void tell_err(session &s, const std::string &line) {
    const std::lock_guard lock(one_line_at_a_time);
    write_line(s.err, "ferncove: " + line);
}

void tell_work(session &s, const std::string &line) {
    const std::lock_guard lock(one_line_at_a_time);
    write_line(s.work_err != nullptr ? *s.work_err : s.err, "ferncove: " + line);
}

void notice_err(session &s, const std::string &line) {
    if (s.options.output != verbosity::quiet)
        tell_err(s, line);
}

// Hashing a large folder takes a while, and may have sent nothing yet.
std::function<void()> hashing_stop_check(session &s, bool while_sending) {
    return [&s, while_sending] {
        if (const int signal = s.hashing_stop_signal())
            throw stopped_by(signal, while_sending
                                         ? "; no further request was started"
                                         : " while the files were hashed; nothing was sent");
    };
}

// A stop signal ends the command before its next request; the one in
// progress has run to its end, so what it did is known.
void stop_if_signalled(session &s) {
    if (const int signal = s.stop_signal())
        throw stopped_by(signal, "; no further request was started");
}

} // namespace ferncove_cli
