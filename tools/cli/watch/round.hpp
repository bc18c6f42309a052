// One round of push --watch: the push run in a session of its own, the
// notices it passes on, and the line that names what it changed.
#pragma once

#include "base/failure.hpp"
#include "commands/commands.hpp"

#include <mutex>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <unordered_set>

namespace ferncove_cli {

// The notices of a round on their way to err. Each round would say again
// what the one before said (a link skipped, the key file's rights): a line
// the round before said is not said again. The first round's lines go out
// as written. (The first round's progress line goes to the screen, not
// through here.)
class notice_filter : public std::streambuf {
  public:
    explicit notice_filter(std::ostream &to) : to_(to) {}

    void next_round(bool pass_all) {
        const std::lock_guard lock(mutex_);
        previous_.swap(current_);
        current_.clear();
        line_.clear();
        pass_all_ = pass_all;
    }

  protected:
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) {
            const char byte = traits_type::to_char_type(c);
            put(&byte, 1);
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char *data, std::streamsize count) override {
        put(data, static_cast<std::size_t>(count));
        return count;
    }
    int sync() override {
        const std::lock_guard lock(mutex_);
        to_.flush();
        return 0;
    }

  private:
    void put(const char *data, std::size_t count) {
        const std::lock_guard lock(mutex_);
        if (pass_all_)
            to_.write(data, static_cast<std::streamsize>(count));
        for (std::size_t i = 0; i < count; ++i) {
            line_ += data[i];
            if (data[i] == '\n')
                end_line();
        }
    }

    void end_line() {
        std::string said = line_;
        if (!pass_all_ && previous_.count(said) == 0)
            to_ << said << std::flush;
        current_.insert(std::move(said));
        line_.clear();
    }

    std::ostream &to_;
    std::mutex mutex_;
    bool pass_all_ = true;
    std::string line_;
    std::unordered_set<std::string> previous_;
    std::unordered_set<std::string> current_;
};

// What one round did, and how it ended.
struct round_result {
    work_done done;
    std::optional<failure_kind> kind; // none: it succeeded
    std::string message;
};

// One whole push, in a session of its own: what it prints goes nowhere
// (the round's line is made from what it did), its notices through
// `notices`.
round_result run_round(session &s, const push_options &push, std::ostream &notices, bool first);

// "uploaded 2 files (12 KiB): a.html, b.css; deleted 1 path: old.css", the
// first round's with "; 40 unchanged". A round that deleted and uploaded
// nothing does not say "uploaded 0 files" but on its own.
std::string round_line(const work_done &done, bool first);

} // namespace ferncove_cli
