// The progress line of push and upload.
#pragma once

#include "base/session.hpp"
#include "sync/report.hpp"

#include <ostream>
#include <string>
#include <vector>

namespace ferncove_cli {

// The progress line of one sending, on the session's screen while it sends,
// when err is a terminal.
class progress_display {
  public:
    explicit progress_display(session &s) : s_(s) {}
    progress_display(const progress_display &) = delete;
    progress_display &operator=(const progress_display &) = delete;
    // Also when a failure unwinds past it, so that the failure's line takes
    // the progress line's place.
    ~progress_display() { end(); }

    bool shown_at_all() const { return s_.progress && s_.options.output != verbosity::quiet; }

    // A frame that is the one shown is not written again.
    void draw(const progress &state) {
        if (shown_at_all())
            s_.terminal->show_progress(progress_line(state));
    }

    // Lines written while the progress line stands: the screen wipes it
    // before them and draws it again after.
    void lines(const std::vector<std::string> &texts) {
        for (const std::string &text : texts)
            tell_err(s_, text);
    }
    // The same, for lines that name work done (see tell_work()).
    void work_lines(const std::vector<std::string> &texts) {
        for (const std::string &text : texts)
            tell_work(s_, text);
    }

    // The sending is over: the progress line is wiped, and the summary or
    // failure that follows takes its place.
    void end() {
        if (shown_at_all())
            s_.terminal->end_progress();
    }

  private:
    session &s_;
};

} // namespace ferncove_cli
