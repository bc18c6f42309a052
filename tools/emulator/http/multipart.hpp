// Splitting a multipart/form-data body into its parts as the bytes arrive,
// in pieces of any size. The body is searched for the boundary with
// memmem over what has arrived, so the bytes of a part's content are looked
// at once by the search and handed on in runs as long as the pieces, not
// examined one at a time.
//
// The form is read as httplib reads one: anything before the first
// "--BOUNDARY\r\n" is skipped; each part's header lines end with an empty
// line, and of those only Content-Disposition (its name and filename) and
// Content-Type are taken; the content runs up to "\r\n--BOUNDARY", followed
// by "\r\n" and the next part, or by "--\r\n" and the end (what follows
// that is ignored). A form that breaks these rules, or a header line longer
// than header_line_bytes, is refused.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ferncove_emulator {

struct form_part_head {
    std::string name;
    std::string filename;
    std::string content_type;
};

// The boundary of a multipart/form-data Content-Type, or nothing when it
// names none.
std::optional<std::string> multipart_boundary(std::string_view content_type);

class multipart_splitter {
  public:
    using head_handler = std::function<void(const form_part_head &)>;
    using content_handler = std::function<void(std::string_view)>;

    static constexpr size_t header_line_bytes = 8192;

    // Each part's head is handed to `head` before any of its content; its
    // content goes to `content`, in one or more runs.
    multipart_splitter(std::string boundary, head_handler head, content_handler content);

    // Takes the next bytes of the body. Throws form_error when the form
    // cannot be read; what the handlers throw passes through.
    void feed(std::string_view bytes);
    // Whether the form has ended as it must.
    bool complete() const { return state_ == state::done; }

  private:
    enum class state { preamble, headers, content, after_boundary, done };
    void run();
    bool header_line(std::string_view line);

    std::string opening_;   // "--BOUNDARY\r\n"
    std::string delimiter_; // "\r\n--BOUNDARY"
    head_handler head_;
    content_handler content_;
    state state_ = state::preamble;
    form_part_head part_;
    std::string pending_; // bytes arrived, not yet handed on
    size_t start_ = 0;    // of what is not yet handed on, in pending_
};

// A form that cannot be read.
struct form_error {};

} // namespace ferncove_emulator
