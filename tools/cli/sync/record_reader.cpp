// A reader of the record file for the layout this tool writes: one pass
// over the text, no tree of values, each entry put at the end of the map
// (the writer writes them in the map's order). Whatever it does not expect
// makes it give up, and the caller reads the text with jansson instead:
// so it only has to be right about what it accepts, and it accepts only
// what jansson reads to the same entries.
#include "base/terminal_text.hpp"
#include "sync/record_format.hpp"
#include "text.hpp"

#include <cstdint>
#include <limits>

namespace ferncove_cli {

namespace {

class quick_reader {
  public:
    explicit quick_reader(std::string_view text)
        : at_(text.data()), end_(text.data() + text.size()) {}

    // The whole text as a record; false as soon as anything is unexpected.
    bool read(parsed_record &parsed) {
        std::int64_t version = 0;
        if (!punct('{') || !key("version") || !number(version) || !punct(',') || !key("files") ||
            !punct('{'))
            return false;
        // An older version is left to jansson: it is read once, then
        // rewritten in this one.
        if (version != 3)
            return false;
        skip_space();
        if (at_ != end_ && *at_ == '}') {
            ++at_;
        } else {
            for (;;) {
                std::string path;
                recorded_file entry;
                if (!string(path) || !punct(':') || !entry_value(entry))
                    return false;
                const std::size_t before = parsed.entries.size();
                parsed.entries.emplace_hint(parsed.entries.end(), std::move(path),
                                            std::move(entry));
                if (parsed.entries.size() == before)
                    return false; // a path named twice: jansson refuses the text
                skip_space();
                if (at_ == end_)
                    return false;
                if (*at_ == '}') {
                    ++at_;
                    break;
                }
                if (*at_++ != ',')
                    return false;
            }
        }
        if (!punct('}'))
            return false;
        skip_space();
        return at_ == end_;
    }

  private:
    void skip_space() {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\t' || *at_ == '\r'))
            ++at_;
    }

    bool punct(char c) {
        skip_space();
        if (at_ == end_ || *at_ != c)
            return false;
        ++at_;
        return true;
    }

    // A member's name, exactly `name` with no escape, and its colon.
    bool key(std::string_view name) {
        skip_space();
        if (end_ - at_ < static_cast<std::ptrdiff_t>(name.size() + 2) || at_[0] != '"' ||
            std::string_view(at_ + 1, name.size()) != name || at_[name.size() + 1] != '"')
            return false;
        at_ += name.size() + 2;
        return punct(':');
    }

    // A JSON integer that a long long holds: an optional '-', then 0 or a
    // digit string without a leading zero; no fraction, no exponent.
    bool number(std::int64_t &value) {
        skip_space();
        const bool negative = at_ != end_ && *at_ == '-';
        if (negative)
            ++at_;
        if (at_ == end_ || *at_ < '0' || *at_ > '9')
            return false;
        if (*at_ == '0' && at_ + 1 != end_ && at_[1] >= '0' && at_[1] <= '9')
            return false;
        std::uint64_t magnitude = 0;
        const std::uint64_t limit =
            negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
        for (; at_ != end_ && *at_ >= '0' && *at_ <= '9'; ++at_) {
            const auto digit = static_cast<std::uint64_t>(*at_ - '0');
            if (magnitude > (limit - digit) / 10)
                return false; // jansson refuses an integer too big for it
            magnitude = magnitude * 10 + digit;
        }
        if (at_ != end_ && (*at_ == '.' || *at_ == 'e' || *at_ == 'E'))
            return false;
        value = negative ? static_cast<std::int64_t>(0 - magnitude)
                         : static_cast<std::int64_t>(magnitude);
        return true;
    }

    bool count(std::uintmax_t &value) {
        std::int64_t signed_value = 0;
        if (!number(signed_value) || signed_value < 0)
            return false;
        value = static_cast<std::uintmax_t>(signed_value);
        return true;
    }

    // {"size": N, "sha1": "HEX"[, "local": {...}]}
    bool entry_value(recorded_file &entry) {
        constexpr int digits = 40;
        if (!punct('{') || !key("size") || !count(entry.content.size) || !punct(',') ||
            !key("sha1"))
            return false;
        skip_space();
        if (end_ - at_ < digits + 2 || at_[0] != '"' || at_[digits + 1] != '"')
            return false;
        for (int i = 1; i <= digits; ++i) {
            const char c = at_[i];
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
                return false;
        }
        entry.content.sha1.assign(at_ + 1, digits);
        at_ += digits + 2;
        skip_space();
        if (at_ != end_ && *at_ == ',') {
            ++at_;
            file_identity local;
            local.size = entry.content.size;
            if (!key("local") || !punct('{') || !key("device") || !count(local.device) ||
                !punct(',') || !key("inode") || !count(local.inode) || !punct(',') ||
                !key("mtime_ns") || !number(local.mtime_ns) || !punct(',') || !key("ctime_ns") ||
                !number(local.ctime_ns) || !punct('}'))
                return false;
            entry.local = local;
        }
        return punct('}');
    }

    // A JSON string of valid UTF-8 holding no NUL, decoded. An escape
    // decodes to whole characters, so checking the decoded text checks the
    // raw bytes between escapes as well.
    bool string(std::string &out) {
        skip_space();
        if (at_ == end_ || *at_ != '"')
            return false;
        ++at_;
        for (;;) {
            const char *run = at_;
            while (at_ != end_ && static_cast<unsigned char>(*at_) >= 0x20 && *at_ != '"' &&
                   *at_ != '\\')
                ++at_;
            out.append(run, at_);
            if (at_ == end_)
                return false;
            const auto c = static_cast<unsigned char>(*at_);
            if (c == '"') {
                ++at_;
                return is_valid_utf8(out);
            }
            if (c < 0x20)
                return false; // a control character must be escaped
            if (!escape(out))
                return false;
        }
    }

    bool hex4(std::uint32_t &value) {
        if (end_ - at_ < 4)
            return false;
        value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = *at_++;
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                value |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                value |= static_cast<std::uint32_t>(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }

    bool escape(std::string &out) {
        ++at_; // the backslash
        if (at_ == end_)
            return false;
        switch (*at_++) {
        case '"':
            out += '"';
            return true;
        case '\\':
            out += '\\';
            return true;
        case '/':
            out += '/';
            return true;
        case 'b':
            out += '\b';
            return true;
        case 'f':
            out += '\f';
            return true;
        case 'n':
            out += '\n';
            return true;
        case 'r':
            out += '\r';
            return true;
        case 't':
            out += '\t';
            return true;
        case 'u':
            break;
        default:
            return false;
        }
        std::uint32_t code = 0;
        if (!hex4(code) || code == 0 || (code >= 0xDC00 && code <= 0xDFFF))
            return false;
        if (code >= 0xD800 && code <= 0xDBFF) {
            std::uint32_t low = 0;
            if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u')
                return false;
            at_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF)
                return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        ferncove_support::append_utf8(out, static_cast<char32_t>(code));
        return true;
    }

    const char *at_;
    const char *end_;
};

} // namespace

std::optional<parsed_record> parse_record_quickly(std::string_view text) {
    parsed_record parsed;
    if (!quick_reader(text).read(parsed))
        return std::nullopt;
    return parsed;
}

} // namespace ferncove_cli
