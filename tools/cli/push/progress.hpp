// The progress line of push and upload.
#pragma once

#include "push/report.hpp"
#include "session.hpp"

#include <ostream>
#include <string>
#include <vector>

namespace ferncove_cli {

// The progress line on err, on a terminal, and every other line written
// while it stands: such a line first wipes it, so that the two never mix.
class progress_display {
  public:
    explicit progress_display(session &s) : s_(s) {}
    progress_display(const progress_display &) = delete;
    progress_display &operator=(const progress_display &) = delete;
    // Ends the progress line, also when a failure unwinds past it, so that
    // the failure's line starts on a line of its own.
    ~progress_display() {
        if (drawn_)
            s_.err << '\n' << std::flush;
    }

    bool shown_at_all() const { return s_.progress && s_.options.output != verbosity::quiet; }

    void draw(const progress &state) {
        if (!shown_at_all())
            return;
        // The one place where the tool writes control bytes of its own: a
        // carriage return and "erase to the end of the line", on a terminal.
        s_.err << "\rferncove: " << progress_line(state) << "\x1b[K" << std::flush;
        drawn_ = true;
        last_ = state;
    }

    // The progress line is wiped before the lines and drawn again after
    // them, as it last stood.
    void lines(const std::vector<std::string> &texts) {
        const bool was_drawn = drawn_;
        if (was_drawn)
            s_.err << "\r\x1b[K";
        drawn_ = false;
        for (const std::string &text : texts)
            tell_err(s_, text);
        if (was_drawn)
            draw(last_);
    }

  private:
    session &s_;
    bool drawn_ = false;
    progress last_;
};

} // namespace ferncove_cli
