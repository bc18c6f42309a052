// The terminal's current line. On a terminal, push and upload keep a
// progress line on err while they send; out may go to the same terminal.
// Whatever either stream is given while the progress line stands would be
// glued to it: so every line the tool writes goes through the one screen,
// which wipes the progress line first and draws it again after, once the
// line has ended.
#pragma once

#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace ferncove_cli {

class screen {
  public:
    // Writes to `out` and `err` through out() and err().
    screen(std::ostream &out, std::ostream &err);
    screen(const screen &) = delete;
    screen &operator=(const screen &) = delete;

    // The streams every writer of the tool's output and notices uses.
    std::ostream &out() { return out_stream_; }
    std::ostream &err() { return err_stream_; }

    // Shows "ferncove: LINE" as the progress line on err: drawn unless it
    // stands there already, or while another line is still being written
    // (it is drawn once that line ends).
    void show_progress(std::string_view line);
    // Wipes the progress line, if it is drawn, for good: what is written
    // next starts where it stood.
    void end_progress();

  private:
    class passage : public std::streambuf {
      public:
        passage(screen &owner, std::ostream &to) : owner_(owner), to_(to) {}

      protected:
        int_type overflow(int_type c) override;
        std::streamsize xsputn(const char *data, std::streamsize count) override;
        int sync() override;

      private:
        screen &owner_;
        std::ostream &to_;
    };

    // Gives whether `to` took it.
    bool write(std::ostream &to, std::string_view text);
    void wipe_locked();
    void draw_locked();

    std::ostream &err_;
    std::mutex mutex_;       // guards what follows and the writes to out and err
    std::string wanted_;     // the progress line to show; empty: none
    bool drawn_ = false;     // wanted_ stands on the terminal's current line
    bool line_open_ = false; // text without its line end was written last
    passage out_passage_;
    passage err_passage_;
    std::ostream out_stream_;
    std::ostream err_stream_;
};

} // namespace ferncove_cli
