/*
 * Runs a command and turns a failure into an exit status, a message on err and, when JSON is asked
 * for, one object on the output. run_reported() gets the failure of the command through
 * failure_of() and then looks at the output stream; both cases end in report_failure(), which
 * reads the counts, the plan and the choice of JSON form that the command left in the session.
 */
#include "output/failure_report.hpp"

#include "base/json_output.hpp"
#include "sync/report.hpp"

#include <ferncove.hpp>

#include <ostream>

namespace ferncove_cli {

namespace {

json_ptr failure_json(session &s, failure_kind kind, const std::string &message) {
    json_ptr object;
    switch (s.json_failure) {
    case json_on_failure::error_alone:
        object = new_object();
        break;
    case json_on_failure::work_done:
        object = work_json(s.done);
        break;
    case json_on_failure::plan:
        // The plan is moved out of the session, so it can be reported once; a failure that comes
        // before there is a plan gets plan_json()'s object.
        object = s.plan ? std::move(s.plan) : plan_json();
        break;
    }
    set(*object, "error", error_json(exit_status(kind), message));
    return object;
}

} // namespace

int report_failure(session &s, failure_kind kind, const std::string &message) {
    tell_err(s, message);
    const work_done &done = s.done;
    const bool stopped = kind == failure_kind::interrupted || kind == failure_kind::terminated;
    const bool sends = done.uploads_planned || done.deletions_planned;
    // With 3 uploads planned and no request succeeded, a plain failure gets no summary, but an
    // interrupt does.
    if (sends && (done.requests_succeeded != 0 || stopped))
        tell_err(s, summary_line(done, stopped));
    if (s.options.json)
        s.out << dump(*failure_json(s, kind, message));
    return exit_status(kind);
}

int run_reported(session &s, const std::function<void(session &)> &command) {
    const std::optional<told_failure> failed = failure_of([&] {
        command(s);
        // Brings out a write error still waiting in the buffer, so that the stream's state tested
        // below is final.
        s.out.flush();
    });
    if (failed)
        return report_failure(s, failed->kind, failed->message);
    if (!s.out)
        return report_failure(s, failure_kind::output_unwritable, "cannot write the output");
    return 0;
}

} // namespace ferncove_cli
