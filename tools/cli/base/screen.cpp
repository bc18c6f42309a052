#include "base/screen.hpp"

namespace ferncove_cli {

screen::screen(std::ostream &out, std::ostream &err)
    : err_(err), out_passage_(*this, out), err_passage_(*this, err), out_stream_(&out_passage_),
      err_stream_(&err_passage_) {}

void screen::show_progress(std::string_view line) {
    const std::lock_guard lock(mutex_);
    if (drawn_ && wanted_ == line)
        return;
    wanted_ = line;
    if (!line_open_)
        draw_locked();
}

void screen::end_progress() {
    const std::lock_guard lock(mutex_);
    wipe_locked();
    wanted_.clear();
}

// The one place where the tool writes control bytes of its own: a
// carriage return and "erase to the end of the line".
void screen::draw_locked() {
    err_ << "\rferncove: " << wanted_ << "\x1b[K" << std::flush;
    drawn_ = true;
}

void screen::wipe_locked() {
    if (!drawn_)
        return;
    err_ << "\r\x1b[K";
    drawn_ = false;
}

// Out reaches the terminal before the progress line is drawn again below
// it; without a progress line, out keeps its own buffering.
bool screen::write(std::ostream &to, std::string_view text) {
    const std::lock_guard lock(mutex_);
    if (text.empty())
        return static_cast<bool>(to);
    wipe_locked();
    to.write(text.data(), static_cast<std::streamsize>(text.size()));
    line_open_ = text.back() != '\n';
    if (!wanted_.empty() && !line_open_) {
        to.flush();
        draw_locked();
    }
    return static_cast<bool>(to);
}

screen::passage::int_type screen::passage::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    return owner_.write(to_, std::string_view(&byte, 1)) ? c : traits_type::eof();
}

std::streamsize screen::passage::xsputn(const char *data, std::streamsize count) {
    return owner_.write(to_, std::string_view(data, static_cast<std::size_t>(count))) ? count : 0;
}

int screen::passage::sync() {
    const std::lock_guard lock(owner_.mutex_);
    to_.flush();
    return to_ ? 0 : -1;
}

} // namespace ferncove_cli
