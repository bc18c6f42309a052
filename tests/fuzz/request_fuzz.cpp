// Requests built from arbitrary keys, paths and names: the listing address
// and the deletion form must carry every byte so that a decoder gives the
// caller's text back, a key holding a control byte must never reach a
// header line (nor start a transfer), and an upload under a name that a
// part cannot carry as given must not start one either.
//
// Input: zero-separated texts: the key, the path, then the names to delete
// and to upload under.
// A leading 0x01 byte in the path field stands for "no path" (NULL).
#include "fake_transfer.hpp"
#include "form.hpp"

#include <ferncove.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace ferncove_fuzz;
using ferncove_support::form_decode;

namespace {

void require(bool condition, const char *what) {
    if (!condition) {
        std::fprintf(stderr, "request fuzz: %s\n", what);
        std::abort();
    }
}

// What may stand in an address or a form body as the library writes them.
bool is_plain(unsigned char c) {
    // '%' is allowed because it begins an escape. '/' may stand raw in the listing address only;
    // the deletion check rules it out separately.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '%' || c == '/';
}

bool has_control_byte(std::string_view key) {
    for (const char ch : key) {
        // Where char is signed, a byte such as 0xC3 would be negative and pass for a control byte;
        // the cast keeps keys with UTF-8 text usable.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F)
            return true;
    }
    return false;
}

// There is at least one field, even for empty input, and a trailing zero adds an empty one. No
// field can hold a zero byte, so c_str() later hands each over whole.
std::vector<std::string> split_at_zero(const uint8_t *data, size_t size) {
    std::vector<std::string> fields(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            fields.emplace_back();
        else
            fields.back() += static_cast<char>(data[i]);
    }
    return fields;
}

// The key's header, when a transfer was started at all.
void check_key(const std::string &key, int32_t code) {
    // A refused key needs both signs, the error code and no perform: an error after a started
    // transfer would be too late. An empty key is usable and simply sends no header.
    if (!key.empty() && has_control_byte(key)) {
        require(code == FERNCOVE_ERR_TRANSFER, "a key with a control byte was not refused");
        require(seen().performs == 0, "a key with a control byte started a transfer");
        return;
    }
    require(seen().performs == 1, "no transfer for a usable key");
    if (key.empty()) {
        require(seen().headers.empty(), "a header line without a key");
        return;
    }
    require(seen().headers.size() == 1, "not exactly one header line");
    require(seen().headers[0] == "Authorization: Bearer " + key, "the header is not the key's");
}

void check_listing(const std::string &key, const std::optional<std::string> &path) {
    // Clears the previous call's traces, so that the perform count and address checked below
    // belong to this listing.
    forget_request();
    ferncove_filelist list{};
    const int32_t code = ferncove_list(key.c_str(), path ? path->c_str() : nullptr, &list);
    check_key(key, code);
    // check_key has already settled that no perform means a refused key, so there is no address to
    // look at.
    if (seen().performs == 0)
        return;
    const std::string_view url = seen().url;
    const std::string_view base = "https://ferncove.net/api/list";
    require(url.substr(0, base.size()) == base, "the listing address lost its endpoint");
    const std::string_view rest = url.substr(base.size());
    // No path and an empty path differ: the first must add nothing to the address, the second must
    // still give "?path=" with an empty value.
    if (!path) {
        require(rest.empty(), "a query without a path");
        return;
    }
    const std::string_view query = "?path=";
    require(rest.substr(0, query.size()) == query, "no path query");
    const std::string_view value = rest.substr(query.size());
    // Raw bytes are looked for before decoding, because a decoder may let an unescaped byte
    // through unchanged and the round trip alone would not show it.
    for (const char c : value)
        require(is_plain(static_cast<unsigned char>(c)), "a raw byte in the address");
    require(form_decode(value) == *path, "the path does not decode to itself");
}

void check_deletion(const std::string &key, const std::vector<std::string> &names) {
    forget_request();
    std::vector<const char *> pointers;
    for (const auto &name : names)
        pointers.push_back(name.c_str());
    char *response = nullptr;
    const int32_t code = ferncove_delete(key.c_str(), pointers.data(), pointers.size(), &response);
    // The response belongs to the caller only after success, so it is freed only then.
    if (code == FERNCOVE_OK)
        std::free(response);
    check_key(key, code);
    if (seen().performs == 0)
        return;
    require(seen().url == "https://ferncove.net/api/delete", "the deletion address changed");
    // Needed for an empty list of names too: the body is then empty but must still be set.
    require(seen().has_post_fields, "deletion without a body");
    const std::string &body = seen().post_fields;
    // Also catches a size that was never set: it would still be -1, which no body length equals.
    require(static_cast<long long>(body.size()) == seen().post_field_size, "body size differs");
    std::vector<std::string> decoded;
    size_t start = 0;
    // Walks the body field by field. In "filenames[]=a&filenames[]=b&" the first '&' is at 13 and
    // the next field starts at 14. Cutting at each raw '&' is right because one inside a name must
    // have been escaped as %26.
    while (start < body.size()) {
        size_t end = body.find('&', start);
        require(end != std::string::npos, "a field without its closing '&'");
        const std::string_view field = std::string_view(body).substr(start, end - start);
        const std::string_view name = "filenames[]=";
        require(field.substr(0, name.size()) == name, "a field of another name");
        const std::string_view value = field.substr(name.size());
        for (const char c : value)
            require(is_plain(static_cast<unsigned char>(c)) && c != '/', "a raw byte in a field");
        const auto text = form_decode(value);
        require(text.has_value(), "a field that does not decode");
        decoded.push_back(*text);
        start = end + 1;
    }
    // Comparing whole vectors catches a lost, added or reordered name as well as a changed one.
    require(decoded == names, "the names do not decode to themselves, in order");
}

// A small regular file for every upload, removed when the fuzzer ends.
class upload_source {
  public:
    upload_source() {
        // A local array, not a literal, because mkstemp writes the chosen name over the X's.
        char pattern[] = "/tmp/ferncove-request-fuzz-XXXXXX";
        const int fd = mkstemp(pattern);
        require(fd >= 0 && write(fd, "x", 1) == 1, "cannot make the file to upload");
        close(fd);
        path_ = pattern;
    }
    // A copy would remove the same file a second time, and the first destructor to run would take
    // it from the other.
    upload_source(const upload_source &) = delete;
    upload_source &operator=(const upload_source &) = delete;
    ~upload_source() { unlink(path_.c_str()); }
    const char *path() const { return path_.c_str(); }

  private:
    std::string path_;
};

void check_upload(const std::vector<std::string> &names) {
    // Made on the first call and kept for the life of the process, so the inputs share one file
    // instead of making one each.
    static const upload_source source;
    forget_request();
    // Every upload reads the same local file; only the names it is sent under vary.
    const std::vector<const char *> local(names.size(), source.path());
    std::vector<const char *> dest;
    bool sendable = true;
    for (const auto &name : names) {
        dest.push_back(name.c_str());
        // One name with a quote, CR or LF makes the whole upload unsendable. With no names at all
        // it stays sendable, so even then exactly one transfer is expected.
        sendable = sendable && name.find_first_of("\"\r\n") == std::string::npos;
    }
    char *response = nullptr;
    const int32_t code = ferncove_upload("key", local.data(), dest.data(), names.size(), &response);
    if (code == FERNCOVE_OK)
        std::free(response);
    if (sendable) {
        require(code == FERNCOVE_OK && seen().performs == 1, "a sendable upload did not run");
    } else {
        require(code == FERNCOVE_ERR_TRANSFER, "a name a part cannot carry was not refused");
        require(seen().performs == 0, "a name a part cannot carry started a transfer");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::vector<std::string> fields = split_at_zero(data, size);
    const std::string &key = fields[0];
    std::optional<std::string> path;
    // A zero byte, 0x01, a zero byte and "a" after the key give no path and the name "a". If
    // nothing follows the key there is no path either.
    if (fields.size() > 1 && !(fields[1].size() == 1 && fields[1][0] == '\x01'))
        path = fields[1];
    // Skips the key and, when present, the path field. With the key alone, the start equals the
    // end and the list is empty.
    const std::vector<std::string> names(fields.begin() + (fields.size() > 1 ? 2 : 1),
                                         fields.end());
    scripted_answer answer;
    // Valid for all three calls: the listing finds its "files" array, and deletion and upload hand
    // the text on. Status and result keep their defaults of 200 and CURLE_OK, so a failure comes
    // from the request itself.
    answer.body = R"({"result":"success","files":[]})";
    // Once is enough, because the forget_request in each check leaves the scripted answer in
    // place.
    script(answer);
    check_listing(key, path);
    check_deletion(key, names);
    check_upload(names);
    return 0;
}
