// ferncove: each operation is one HTTPS request to the service, made with a
// fresh libcurl handle and answered from a fresh buffer; nothing is kept
// between calls, unless a tool's request brings a connection_pool.
//
// Allocation failures inside the library are thrown as std::bad_alloc and
// turned into FERNCOVE_ERR_RESOURCES at the C boundary, where every
// exported function catches everything. Every libcurl and jansson resource
// is held by a unique_ptr, so each path releases it exactly once.
#include "ferncove.h"
#include "connections.hpp"
#include "internal/listing.hpp"
#include "internal/requests.hpp"
#include "malloced.hpp"
#include "upload_parts.hpp"

#include <curl/curl.h>
#include <jansson.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Constants

constexpr std::string_view service_origin = "https://ferncove.net";
constexpr long connect_timeout_seconds = 10;
constexpr long transfer_timeout_seconds = 60;
constexpr long first_failing_status = 400;
// The largest answer body a call gathers: far above any real answer (a
// listing of a million files is about 170 MB), and low enough that a server
// sending without end cannot take the caller's memory.
constexpr size_t answer_size_limit = size_t{1} << 30;

// ---------------------------------------------------------------------------
// Owners of libcurl, jansson and malloc resources

using ferncove::detail::request_handle;

struct slist_deleter {
    void operator()(curl_slist *list) const noexcept { curl_slist_free_all(list); }
};
struct mime_deleter {
    void operator()(curl_mime *form) const noexcept { curl_mime_free(form); }
};
struct json_deleter {
    void operator()(json_t *value) const noexcept { json_decref(value); }
};

using slist_ptr = std::unique_ptr<curl_slist, slist_deleter>;
using mime_ptr = std::unique_ptr<curl_mime, mime_deleter>;
using json_ptr = std::unique_ptr<json_t, json_deleter>;
using text_ptr = ferncove_support::malloced<char>;

// ---------------------------------------------------------------------------
// Small helpers: escaping, form encoding, key checks, text copies

enum class slash { encoded, plain };

// For each byte, whether it is sent as itself (with slashes encoded, and
// with slashes plain): one look-up per byte instead of a chain of range
// tests, which made encoding a deletion of 100,000 names cost as much as
// sending it.
struct plain_bytes {
    bool encoded_slash[256] = {};
    bool plain_slash[256] = {};
    constexpr plain_bytes() {
        for (int c = 0; c < 256; ++c) {
            const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                    (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                    c == '~';
            encoded_slash[c] = unreserved;
            plain_slash[c] = unreserved || c == '/';
        }
    }
};
constexpr plain_bytes plain_table;

const bool *plain_bytes_for(slash keep) {
    return keep == slash::plain ? plain_table.plain_slash : plain_table.encoded_slash;
}

size_t percent_encoded_length(std::string_view value, slash keep) {
    const bool *plain = plain_bytes_for(keep);
    size_t length = value.size();
    for (const char ch : value)
        length += plain[static_cast<unsigned char>(ch)] ? 0 : 2;
    return length;
}

// Writes every byte but the unreserved ones as %XX, so that any URL or form
// decoder yields the caller's bytes exactly. A slash may stay plain in a
// query value, where it means nothing special. Returns the end of what it
// wrote; the room for it (percent_encoded_length) is the caller's to make.
char *write_percent_encoded(char *out, std::string_view value, slash keep) {
    static constexpr char hex[] = "0123456789ABCDEF";
    const bool *plain = plain_bytes_for(keep);
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (plain[c]) {
            *out++ = ch;
        } else {
            *out++ = '%';
            *out++ = hex[c >> 4];
            *out++ = hex[c & 0x0F];
        }
    }
    return out;
}

// Sized once and then filled: a deletion body for many names runs to
// megabytes.
void append_percent_encoded(std::string &out, std::string_view value, slash keep) {
    const size_t start = out.size();
    out.resize(start + percent_encoded_length(value, keep));
    write_percent_encoded(out.data() + start, value, keep);
}

// The origin and endpoint, with "?name=value" when a value is given (an
// empty value still sends the query).
std::string endpoint_address(std::string_view endpoint, std::string_view query_name,
                             const char *query_value) {
    std::string address(service_origin);
    address += endpoint;
    if (query_value != nullptr) {
        address += '?';
        address += query_name;
        address += '=';
        append_percent_encoded(address, query_value, slash::plain);
    }
    return address;
}

// One "filenames[]=NAME&" field per name, in order; empty for no names.
std::string deletion_body(const char *const *names, uint64_t count) {
    constexpr std::string_view field = "filenames[]=";
    size_t length = 0;
    for (uint64_t i = 0; i < count; ++i)
        length += field.size() + percent_encoded_length(names[i], slash::encoded) + 1;
    std::string body(length, '\0');
    char *out = body.data();
    for (uint64_t i = 0; i < count; ++i) {
        out = std::copy(field.begin(), field.end(), out);
        out = write_percent_encoded(out, names[i], slash::encoded);
        *out++ = '&';
    }
    return body;
}

bool has_key(const char *api_key) {
    return api_key != nullptr && api_key[0] != '\0';
}

// libcurl sends a custom header line exactly as given, so a CR or LF in the
// key would let it add header lines of its own; any control byte is refused.
bool is_header_safe(std::string_view key) {
    for (const char ch : key) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

slist_ptr bearer_header(std::string_view api_key) {
    std::string line = "Authorization: Bearer ";
    line += api_key;
    slist_ptr headers(curl_slist_append(nullptr, line.c_str()));
    if (!headers)
        throw std::bad_alloc();
    return headers;
}

// A heap copy of a JSON text, or null for any other value (or none).
text_ptr copy_if_text(const json_t *value) {
    const char *text = json_string_value(value);
    if (text == nullptr)
        return nullptr;
    text_ptr copy(strdup(text));
    if (!copy)
        throw std::bad_alloc();
    return copy;
}

// An array of texts being filled for a record; it owns its entries until
// release() hands them on.
class text_array {
  public:
    explicit text_array(size_t count) : count_(count) {
        if (count_ == 0)
            return;
        items_ = static_cast<char **>(std::calloc(count_, sizeof(char *)));
        if (items_ == nullptr)
            throw std::bad_alloc();
    }
    text_array(text_array &&other) noexcept
        : items_(std::exchange(other.items_, nullptr)), count_(std::exchange(other.count_, 0)) {}
    text_array &operator=(text_array &&) = delete;
    ~text_array() {
        for (size_t i = 0; i < count_; ++i)
            std::free(items_[i]);
        std::free(items_);
    }

    void set(size_t index, text_ptr text) { items_[index] = text.release(); }
    uint64_t count() const { return count_; }
    char **release() {
        count_ = 0;
        return std::exchange(items_, nullptr);
    }

  private:
    char **items_ = nullptr;
    size_t count_ = 0;
};

// Copies of the texts in a JSON array, anything that is not a text as
// null. A value that is not an array gives no entries.
text_array collect_texts(const json_t *array) {
    text_array texts(json_array_size(array));
    for (size_t i = 0; i < texts.count(); ++i)
        texts.set(i, copy_if_text(json_array_get(array, i)));
    return texts;
}

// ---------------------------------------------------------------------------
// The answer buffer and libcurl's write callback

// The answer being gathered: `length` bytes followed by a zero byte, in a
// block of `capacity` bytes. The block grows geometrically: growing it by
// each chunk alone would copy the whole answer again for every chunk
// wherever realloc cannot extend a block in place, which turns a large
// answer quadratic (and past the transfer limit under a checking
// allocator). It never grows past what an answer at the size limit needs.
struct response_buffer {
    // How far the head of the answer has come, as header_cb saw it.
    enum class head { none, open, whole };

    char *data = nullptr;
    uint64_t length = 0;
    size_t capacity = 0;
    bool out_of_memory = false; // write_cb refused a chunk it could not hold
    head head_seen = head::none;
    // The HTTP status of the answer; 0 while none has come.
    long status = 0;

    response_buffer() = default;
    response_buffer(const response_buffer &) = delete;
    response_buffer &operator=(const response_buffer &) = delete;
    ~response_buffer() { std::free(data); }

    void start() {
        auto *block = static_cast<char *>(std::malloc(1));
        if (block == nullptr)
            throw std::bad_alloc();
        block[0] = '\0';
        std::free(std::exchange(data, block));
        length = 0;
        capacity = 1;
        out_of_memory = false;
        head_seen = head::none;
        status = 0;
    }
    // Makes room for `needed` bytes in all, at most answer_size_limit + 1;
    // false if memory ran out. A block that would double to the limit takes
    // the room of an answer at the limit at once, rather than be copied
    // once more for its last byte.
    bool reserve(size_t needed) noexcept {
        if (needed <= capacity)
            return true;
        const size_t grown_size = 2 * capacity >= answer_size_limit
                                      ? answer_size_limit + 1
                                      : std::max(needed, 2 * capacity);
        for (const size_t size : {grown_size, needed}) {
            if (auto *grown = static_cast<char *>(std::realloc(data, size))) {
                data = grown;
                capacity = size;
                return true;
            }
        }
        return false;
    }
    void discard() {
        std::free(std::exchange(data, nullptr));
        length = 0;
        capacity = 0;
    }
    // Hands the text on in a block of its own size, or in the larger block
    // it has if shrinking fails.
    char *release() {
        if (auto *fitted = static_cast<char *>(std::realloc(data, length + 1)))
            data = fitted;
        length = 0;
        capacity = 0;
        return std::exchange(data, nullptr);
    }
};

// Refusing a chunk (returning less than its size) ends the transfer with
// CURLE_WRITE_ERROR: a chunk that takes the answer past the size limit is
// refused without being held, and so is one that memory cannot hold, which
// alone is noted as out of memory.
size_t write_cb(char *bytes, size_t size, size_t count, void *user) noexcept {
    auto &answer = *static_cast<response_buffer *>(user);
    size_t n = 0;
    // `length` never exceeds the limit, so the difference cannot wrap.
    if (__builtin_mul_overflow(size, count, &n) || n > answer_size_limit - answer.length)
        return 0;
    if (!answer.reserve(answer.length + n + 1)) {
        answer.out_of_memory = true;
        return 0;
    }
    std::memcpy(answer.data + answer.length, bytes, n);
    answer.length += n;
    answer.data[answer.length] = '\0';
    return n;
}

// libcurl hands every line of a head here, the status line first and the
// blank line that ends it last (interim 1xx heads included), and reports
// success for an answer whose server closed in the middle of its head; an
// answer whose head never ended must not count as received.
size_t header_cb(char *bytes, size_t size, size_t count, void *user) noexcept {
    auto &answer = *static_cast<response_buffer *>(user);
    const std::string_view line(bytes, size * count);
    if (line.starts_with("HTTP/"))
        answer.head_seen = response_buffer::head::open;
    else if (line == "\r\n" || line == "\n")
        answer.head_seen = response_buffer::head::whole;
    return line.size();
}

// ---------------------------------------------------------------------------
// The standard transfer settings

// Applies settings in order and keeps the first failure, so that a sequence
// of options reads as a list and is checked once.
class option_setter {
  public:
    explicit option_setter(CURL *handle) : handle_(handle) {}
    template <typename Value> option_setter &set(CURLoption option, Value value) {
        if (result_ == CURLE_OK)
            result_ = curl_easy_setopt(handle_, option, value);
        return *this;
    }
    CURLcode result() const { return result_; }

  private:
    CURL *handle_;
    CURLcode result_ = CURLE_OK;
};

using ferncove::internal::request_options;

// Set on each connection as it is made: a close then resets it, and the
// system drops whatever it still holds unsent (request_options). A
// connection that cannot be set so is not used.
int reset_when_closed(void *, curl_socket_t socket, curlsocktype purpose) noexcept {
    if (purpose != CURLSOCKTYPE_IPCXN)
        return CURL_SOCKOPT_OK;
    const linger at_once{1, 0};
    return setsockopt(socket, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once) == 0
               ? CURL_SOCKOPT_OK
               : CURL_SOCKOPT_ERROR;
}

// The groups asked for with prefer_x25519, in OpenSSL's names.
constexpr const char *x25519_first = "X25519:P-256:P-384:P-521";

// What request_options change; the default changes nothing, so that the
// exported functions make their requests as they always have.
CURLcode apply_request_options(CURL *handle, const request_options &options) {
    option_setter setter(handle);
    if (options.reset_on_close) {
        curl_sockopt_callback callback = reset_when_closed;
        setter.set(CURLOPT_SOCKOPTFUNCTION, callback);
    }
    if (options.prefer_x25519)
        setter.set(CURLOPT_SSL_EC_CURVES, x25519_first);
    return setter.result();
}

CURLcode apply_standard_settings(CURL *handle, response_buffer &answer,
                                 const request_options &options) {
    const CURLcode rc = apply_request_options(handle, options);
    if (rc != CURLE_OK)
        return rc;
    curl_write_callback callback = write_cb;
    curl_write_callback header_callback = header_cb;
    return option_setter(handle)
        .set(CURLOPT_SSL_VERIFYPEER, 1L)
        .set(CURLOPT_SSL_VERIFYHOST, 2L)
        .set(CURLOPT_FOLLOWLOCATION, 0L)
        .set(CURLOPT_CONNECTTIMEOUT, connect_timeout_seconds)
        .set(CURLOPT_TIMEOUT, transfer_timeout_seconds)
        // An answer declaring a length above the limit is refused at its
        // head (CURLE_FILESIZE_EXCEEDED); one that declares none, or less
        // than it sends, is counted by write_cb.
        .set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(answer_size_limit))
        // Time-outs must not be signals: the caller may be one of many threads.
        .set(CURLOPT_NOSIGNAL, 1L)
        .set(CURLOPT_WRITEFUNCTION, callback)
        .set(CURLOPT_WRITEDATA, static_cast<void *>(&answer))
        .set(CURLOPT_HEADERFUNCTION, header_callback)
        .set(CURLOPT_HEADERDATA, static_cast<void *>(&answer))
        .result();
}

// The result code for what libcurl reported.
int32_t result_of(CURLcode rc, const response_buffer &answer) {
    if (rc == CURLE_OK)
        return answer.head_seen == response_buffer::head::open ? FERNCOVE_ERR_TRANSFER
                                                               : FERNCOVE_OK;
    if (rc == CURLE_OUT_OF_MEMORY || (rc == CURLE_WRITE_ERROR && answer.out_of_memory))
        return FERNCOVE_ERR_RESOURCES;
    return FERNCOVE_ERR_TRANSFER;
}

// ---------------------------------------------------------------------------
// The request runner

// Performs a GET, or a form POST when `form_body` is given, and gathers the
// answer into `answer`. On FERNCOVE_OK the answer holds the whole body; on
// any other result it holds nothing.
int32_t perform_request(const std::string &address, const char *api_key,
                        const std::string *form_body, response_buffer &answer,
                        const request_options &request = {}) {
    if (has_key(api_key) && !is_header_safe(api_key))
        return FERNCOVE_ERR_TRANSFER;

    request_handle handle(request);
    if (!handle)
        return FERNCOVE_ERR_RESOURCES;
    answer.start();
    slist_ptr headers = has_key(api_key) ? bearer_header(api_key) : nullptr;

    option_setter options(handle.get());
    options.set(CURLOPT_URL, address.c_str());
    if (headers)
        options.set(CURLOPT_HTTPHEADER, headers.get());
    if (form_body != nullptr) {
        // libcurl does not copy the body: it must outlive the transfer.
        options.set(CURLOPT_POST, 1L)
            .set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form_body->size()))
            .set(CURLOPT_POSTFIELDS, form_body->c_str());
    }
    CURLcode rc = options.result();
    if (rc == CURLE_OK)
        rc = apply_standard_settings(handle.get(), answer, request);
    if (rc == CURLE_OK)
        rc = curl_easy_perform(handle.get());

    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &answer.status);
    int32_t code = result_of(rc, answer);
    if (code == FERNCOVE_OK && answer.status >= first_failing_status)
        code = FERNCOVE_ERR_TRANSFER;
    if (code != FERNCOVE_OK)
        answer.discard();
    return code;
}

// ---------------------------------------------------------------------------
// Answers parsed as JSON

// Parses the whole answer, its length included, so that a zero byte inside
// it counts as trailing garbage instead of ending the text early. The answer
// text is released at once, parsed or not.
//
// jansson 2.14 does not always say when memory ran out: a failed allocation
// of the lexer's first buffer leaves no error text at all, and one while it
// copies a string is reported as invalid syntax. The first is taken as
// out of memory; for the second, a text that jansson calls invalid is
// parsed once more, and only a second refusal makes it "not JSON".
int32_t parse_once(const response_buffer &answer, json_ptr &root) {
    json_error_t error{};
    root.reset(json_loadb(answer.data, answer.length, 0, &error));
    if (root)
        return FERNCOVE_OK;
    const bool out_of_memory =
        json_error_code(&error) == json_error_out_of_memory || error.text[0] == '\0';
    return out_of_memory ? FERNCOVE_ERR_RESOURCES : FERNCOVE_ERR_NOT_JSON;
}

int32_t parse_answer(response_buffer &answer, json_ptr &root) {
    int32_t code = parse_once(answer, root);
    if (code == FERNCOVE_ERR_NOT_JSON)
        code = parse_once(answer, root);
    answer.discard();
    return code;
}

// `status`, when given, is set to the answer's HTTP status (0 when none
// came).
int32_t fetch_json(const std::string &address, const char *api_key, json_ptr &root,
                   const request_options &options, long *status = nullptr) {
    response_buffer answer;
    const int32_t code = perform_request(address, api_key, nullptr, answer, options);
    if (status != nullptr)
        *status = answer.status;
    return code == FERNCOVE_OK ? parse_answer(answer, root) : code;
}

int32_t low_32_bits(json_int_t value) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

bool is_success(const json_t *root) {
    const char *result = json_string_value(json_object_get(root, "result"));
    return result != nullptr && std::strcmp(result, "success") == 0;
}

// ---------------------------------------------------------------------------
// The operations

int32_t fetch_site_info(const char *sitename, ferncove_site_info &out,
                        const request_options &options = {}, long *status = nullptr) {
    json_ptr root;
    const int32_t code = fetch_json(endpoint_address("/api/info", "sitename", sitename), nullptr,
                                    root, options, status);
    if (code != FERNCOVE_OK)
        return code;
    const json_t *info = json_object_get(root.get(), "info");
    if (!is_success(root.get()) || !json_is_object(info))
        return FERNCOVE_ERR_CONTENT;

    text_ptr name = copy_if_text(json_object_get(info, "sitename"));
    text_ptr created_at = copy_if_text(json_object_get(info, "created_at"));
    text_ptr last_updated = copy_if_text(json_object_get(info, "last_updated"));
    text_ptr domain = copy_if_text(json_object_get(info, "domain"));
    const json_t *hits = json_object_get(info, "hits");
    text_array tags = collect_texts(json_object_get(info, "tags"));

    // Everything is in hand: only now is the caller's record written.
    out.sitename = name.release();
    out.hits = json_is_integer(hits) ? low_32_bits(json_integer_value(hits)) : 0;
    out.created_at = created_at.release();
    out.last_updated = last_updated.release();
    out.domain = domain.release();
    out.tag_count = tags.count();
    out.tags = tags.release();
    return FERNCOVE_OK;
}

// ---------------------------------------------------------------------------
// The listing's entries

using ferncove::internal::listed_entry;

int hex_digit_value(char ch) {
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

// Only a digest that can be compared with one computed here is kept, in
// the lower case that one is written in.
std::optional<std::string> sha1_digest(std::string text) {
    constexpr size_t sha1_hex_digits = 40;
    if (text.size() != sha1_hex_digits)
        return std::nullopt;
    for (char &ch : text) {
        const int digit = hex_digit_value(ch);
        if (digit < 0)
            return std::nullopt;
        ch = "0123456789abcdef"[digit];
    }
    return text;
}

// A reader of the listing's answer that builds each entry as it reads it,
// with no JSON tree: a tree of a large site's listing is several times the
// size of its text and of its entries. It takes exactly the texts that
// jansson (which reads every other answer) takes, with no flags: an object
// or an array at the top, nothing after it but white space, strings of
// valid UTF-8 without control bytes or \u0000 and with whole surrogate
// pairs, integers that fit 64 bits, real numbers that do not overflow, and
// values nested at most max_depth deep; a member given twice counts as
// given last.
class listing_reader {
  public:
    listing_reader(const char *text, size_t length)
        : at_(reinterpret_cast<const unsigned char *>(text)), end_(at_ + length) {}

    // FERNCOVE_OK with `entries` filled, FERNCOVE_ERR_NOT_JSON, or
    // FERNCOVE_ERR_CONTENT for JSON without a "files" member in an object
    // at the top. A "files" that is not an array lists nothing.
    int32_t read(std::vector<listed_entry> &entries) {
        skip_space();
        bool has_files = false;
        bool read_whole = false;
        if (peek() == '{')
            read_whole = top_object(entries, has_files);
        else if (peek() == '[')
            read_whole = value(nullptr);
        if (!read_whole)
            return FERNCOVE_ERR_NOT_JSON;
        skip_space();
        if (at_ != end_)
            return FERNCOVE_ERR_NOT_JSON;
        return has_files ? FERNCOVE_OK : FERNCOVE_ERR_CONTENT;
    }

  private:
    // jansson's limit, counted as it counts: each value one deeper than
    // the array or object that holds it, the top one at 1.
    static constexpr int max_depth = 2048;

    // What value() found, for the members an entry keeps.
    struct scalar {
        enum class kind { other, text, integer, boolean } is = kind::other;
        std::string text;
        std::int64_t integer = 0;
        bool truth = false;
    };

    int peek() const { return at_ == end_ ? -1 : *at_; }
    bool take(unsigned char expected) {
        if (at_ == end_ || *at_ != expected)
            return false;
        ++at_;
        return true;
    }
    // jansson reads one byte past a number or a word, and a zero byte it
    // puts back so is lost: it takes such a zero byte as if it were not
    // there.
    void skip_zero_byte() { take('\0'); }
    void skip_space() {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r'))
            ++at_;
    }

    bool top_object(std::vector<listed_entry> &entries, bool &has_files) {
        ++depth_;
        std::string key;
        const bool read_whole = members(key, [&] {
            if (key != "files")
                return value(nullptr);
            has_files = true;
            // The last "files" is the one that counts.
            entries.clear();
            if (peek() != '[')
                return value(nullptr);
            return files(entries);
        });
        --depth_;
        return read_whole;
    }

    bool files(std::vector<listed_entry> &entries) {
        ++depth_;
        const bool read_whole = elements([&] {
            listed_entry &entry = entries.emplace_back();
            if (peek() != '{')
                return value(nullptr);
            return file(entry);
        });
        --depth_;
        return read_whole;
    }

    bool file(listed_entry &entry) {
        if (++depth_ > max_depth)
            return false;
        std::string key;
        scalar found;
        const bool read_whole = members(key, [&] {
            if (!value(&found))
                return false;
            keep(entry, key, std::move(found));
            return true;
        });
        if (entry.updated_at)
            entry.updated_at_seconds = ferncove::internal::service_time_seconds(*entry.updated_at);
        --depth_;
        return read_whole;
    }

    static void keep(listed_entry &entry, std::string_view key, scalar found) {
        using kind = scalar::kind;
        if (key == "path")
            entry.path =
                found.is == kind::text ? std::optional(std::move(found.text)) : std::nullopt;
        else if (key == "size")
            entry.size = found.is == kind::integer && found.integer >= 0
                             ? std::optional(static_cast<std::uint64_t>(found.integer))
                             : std::nullopt;
        else if (key == "sha1_hash")
            entry.sha1_hash =
                found.is == kind::text ? sha1_digest(std::move(found.text)) : std::nullopt;
        else if (key == "is_directory")
            entry.is_directory =
                found.is == kind::boolean ? std::optional(found.truth) : std::nullopt;
        else if (key == "updated_at")
            entry.updated_at =
                found.is == kind::text ? std::optional(std::move(found.text)) : std::nullopt;
    }

    // An object's members, at '{': `member` reads each value, with `key`
    // holding its name.
    template <typename Member> bool members(std::string &key, const Member &member) {
        ++at_;
        skip_space();
        if (take('}'))
            return true;
        for (;;) {
            key.clear();
            if (peek() != '"' || !text(&key) || key.find('\0') != std::string::npos)
                return false;
            skip_space();
            if (!take(':'))
                return false;
            skip_space();
            if (!member())
                return false;
            skip_space();
            if (take('}'))
                return true;
            if (!take(','))
                return false;
            skip_space();
        }
    }

    // An array's elements, at '['.
    template <typename Element> bool elements(const Element &element) {
        ++at_;
        skip_space();
        if (take(']'))
            return true;
        for (;;) {
            if (!element())
                return false;
            skip_space();
            if (take(']'))
                return true;
            if (!take(','))
                return false;
            skip_space();
        }
    }

    // Any value, at its first byte; what `found` keeps of it, when given.
    bool value(scalar *found) {
        if (++depth_ > max_depth)
            return false;
        if (found != nullptr)
            *found = scalar{};
        bool read_whole = false;
        std::string ignored;
        switch (peek()) {
        case '{':
            read_whole = members(ignored, [&] { return value(nullptr); });
            break;
        case '[':
            read_whole = elements([&] { return value(nullptr); });
            break;
        case '"':
            if (found != nullptr) {
                found->is = scalar::kind::text;
                read_whole = text(&found->text);
            } else {
                read_whole = text(nullptr);
            }
            break;
        case 't':
        case 'f':
            read_whole = word(found);
            break;
        case 'n':
            read_whole = literal("null");
            break;
        default:
            read_whole = number(found);
        }
        --depth_;
        return read_whole;
    }

    bool literal(std::string_view word_text) {
        if (static_cast<size_t>(end_ - at_) < word_text.size() ||
            std::memcmp(at_, word_text.data(), word_text.size()) != 0)
            return false;
        at_ += word_text.size();
        skip_zero_byte();
        return true;
    }

    bool word(scalar *found) {
        const bool truth = peek() == 't';
        if (!literal(truth ? "true" : "false"))
            return false;
        if (found != nullptr) {
            found->is = scalar::kind::boolean;
            found->truth = truth;
        }
        return true;
    }

    static bool is_digit(int ch) { return ch >= '0' && ch <= '9'; }

    bool digits() {
        if (!is_digit(peek()))
            return false;
        while (is_digit(peek()))
            ++at_;
        return true;
    }

    bool number(scalar *found) {
        const unsigned char *start = at_;
        take('-');
        if (take('0')) {
            if (is_digit(peek()))
                return false;
        } else if (!digits()) {
            return false;
        }
        bool real = false;
        if (take('.')) {
            real = true;
            if (!digits())
                return false;
        }
        if (take('e') || take('E')) {
            real = true;
            if (!take('+'))
                take('-');
            if (!digits())
                return false;
        }
        const std::string_view token(reinterpret_cast<const char *>(start),
                                     static_cast<size_t>(at_ - start));
        skip_zero_byte();
        return real ? real_fits(token) : integer_fits(token, found);
    }

    static bool integer_fits(std::string_view token, scalar *found) {
        std::int64_t number = 0;
        if (std::from_chars(token.data(), token.data() + token.size(), number).ec != std::errc())
            return false;
        if (found != nullptr) {
            found->is = scalar::kind::integer;
            found->integer = number;
        }
        return true;
    }

    // jansson refuses a real number that overflows, not one that underflows.
    static bool real_fits(std::string_view token) {
        double number = 0;
        const std::errc error =
            std::from_chars(token.data(), token.data() + token.size(), number).ec;
        if (error != std::errc::result_out_of_range)
            return error == std::errc();
        return decimal_magnitude(token) < 0;
    }

    // Where the first digit that is not 0 stands, as a power of ten
    // (roughly): positive for a number past 1, negative below it.
    static long decimal_magnitude(std::string_view token) {
        const size_t exponent_at = token.find_first_of("eE");
        const std::string_view mantissa = token.substr(0, exponent_at);
        long exponent = 0;
        if (exponent_at != std::string_view::npos) {
            const std::string_view written = token.substr(exponent_at + 1);
            const bool negative = !written.empty() && written[0] == '-';
            for (const char ch : written) {
                if (is_digit(ch))
                    exponent = std::min(exponent * 10 + (ch - '0'), 1L << 40);
            }
            exponent = negative ? -exponent : exponent;
        }
        const size_t point = std::min(mantissa.find('.'), mantissa.size());
        const size_t first = mantissa.find_first_of("123456789");
        if (first == std::string_view::npos)
            return -1; // zero
        const long place = first < point ? static_cast<long>(point - first) - 1
                                         : -static_cast<long>(first - point);
        return place + exponent;
    }

    // A string, at its '"': decoded into `out` when given.
    bool text(std::string *out) {
        ++at_;
        for (;;) {
            if (at_ == end_)
                return false;
            const unsigned char ch = *at_;
            if (ch == '"') {
                ++at_;
                return true;
            }
            if (ch < 0x20)
                return false;
            if (ch == '\\') {
                if (!escape(out))
                    return false;
            } else if (!utf8_character(out)) {
                return false;
            }
        }
    }

    bool utf8_character(std::string *out) {
        const unsigned char first = *at_;
        size_t count = 0;
        std::uint32_t code = 0;
        if (first < 0x80) {
            count = 1;
            code = first;
        } else if (first >= 0xC2 && first <= 0xDF) {
            count = 2;
            code = first & 0x1Fu;
        } else if (first >= 0xE0 && first <= 0xEF) {
            count = 3;
            code = first & 0x0Fu;
        } else if (first >= 0xF0 && first <= 0xF4) {
            count = 4;
            code = first & 0x07u;
        } else {
            return false;
        }
        if (static_cast<size_t>(end_ - at_) < count)
            return false;
        for (size_t i = 1; i < count; ++i) {
            if ((at_[i] & 0xC0u) != 0x80u)
                return false;
            code = code << 6 | (at_[i] & 0x3Fu);
        }
        constexpr std::array<std::uint32_t, 5> least{0, 0, 0x80, 0x800, 0x10000};
        if (code < least[count] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        if (out != nullptr)
            out->append(reinterpret_cast<const char *>(at_), count);
        at_ += count;
        return true;
    }

    bool escape(std::string *out) {
        ++at_;
        if (at_ == end_)
            return false;
        const unsigned char ch = *at_++;
        char plain = 0;
        switch (ch) {
        case '"':
        case '\\':
        case '/':
            plain = static_cast<char>(ch);
            break;
        case 'b':
            plain = '\b';
            break;
        case 'f':
            plain = '\f';
            break;
        case 'n':
            plain = '\n';
            break;
        case 'r':
            plain = '\r';
            break;
        case 't':
            plain = '\t';
            break;
        case 'u':
            return unicode_escape(out);
        default:
            return false;
        }
        if (out != nullptr)
            out->push_back(plain);
        return true;
    }

    std::optional<std::uint32_t> four_hex_digits() {
        if (end_ - at_ < 4)
            return std::nullopt;
        std::uint32_t code = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hex_digit_value(static_cast<char>(*at_++));
            if (digit < 0)
                return std::nullopt;
            code = code << 4 | static_cast<std::uint32_t>(digit);
        }
        return code;
    }

    // After "\u": one code point, or a surrogate pair; never U+0000.
    bool unicode_escape(std::string *out) {
        std::optional<std::uint32_t> code = four_hex_digits();
        if (!code || *code == 0 || (*code >= 0xDC00 && *code <= 0xDFFF))
            return false;
        if (*code >= 0xD800 && *code <= 0xDBFF) {
            if (!take('\\') || !take('u'))
                return false;
            const std::optional<std::uint32_t> low = four_hex_digits();
            if (!low || *low < 0xDC00 || *low > 0xDFFF)
                return false;
            code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
        }
        if (out != nullptr)
            append_utf8(*out, *code);
        return true;
    }

    static void append_utf8(std::string &out, std::uint32_t code) {
        const auto byte = [](std::uint32_t bits) { return static_cast<char>(bits); };
        if (code < 0x80) {
            out.push_back(byte(code));
        } else if (code < 0x800) {
            out.push_back(byte(0xC0 | code >> 6));
            out.push_back(byte(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.push_back(byte(0xE0 | code >> 12));
            out.push_back(byte(0x80 | (code >> 6 & 0x3F)));
            out.push_back(byte(0x80 | (code & 0x3F)));
        } else {
            out.push_back(byte(0xF0 | code >> 18));
            out.push_back(byte(0x80 | (code >> 12 & 0x3F)));
            out.push_back(byte(0x80 | (code >> 6 & 0x3F)));
            out.push_back(byte(0x80 | (code & 0x3F)));
        }
    }

    const unsigned char *at_;
    const unsigned char *end_;
    int depth_ = 0;
};

// The one reading of a listing, for ferncove_list and the tools alike.
int32_t fetch_entries(const char *api_key, const char *path, std::vector<listed_entry> &out,
                      const request_options &options = {}) {
    response_buffer answer;
    int32_t code = perform_request(endpoint_address("/api/list", "path", path), api_key, nullptr,
                                   answer, options);
    if (code != FERNCOVE_OK)
        return code;
    std::vector<listed_entry> entries;
    code = listing_reader(answer.data, answer.length).read(entries);
    if (code != FERNCOVE_OK)
        return code;
    out = std::move(entries);
    return FERNCOVE_OK;
}

int32_t list_files(const char *api_key, const char *path, ferncove_filelist &out) {
    std::vector<listed_entry> entries;
    const int32_t code = fetch_entries(api_key, path, entries);
    if (code != FERNCOVE_OK)
        return code;
    text_array paths(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].path)
            continue;
        text_ptr copy(strdup(entries[i].path->c_str()));
        if (!copy)
            throw std::bad_alloc();
        paths.set(i, std::move(copy));
    }
    out.count = paths.count();
    out.paths = paths.release();
    return FERNCOVE_OK;
}

// ---------------------------------------------------------------------------
// The service's time form

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto year_of_era = static_cast<unsigned>(year - era * 400);
    const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

unsigned days_in_month(std::int64_t year, unsigned month) {
    constexpr std::array<unsigned, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// Reads exactly `width` decimal digits at `at`, moving past them.
std::optional<unsigned> digits(std::string_view text, size_t &at, size_t width) {
    if (text.size() - at < width)
        return std::nullopt;
    unsigned value = 0;
    for (size_t i = 0; i < width; ++i) {
        const char ch = text[at + i];
        if (ch < '0' || ch > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(ch - '0');
    }
    at += width;
    return value;
}

bool literal(std::string_view text, size_t &at, std::string_view expected) {
    if (text.substr(at, expected.size()) != expected)
        return false;
    at += expected.size();
    return true;
}

// The 1-based place of a three-letter name at `at` among `names`, moving
// past it; 0 when it is none of them.
template <size_t N>
unsigned name_index(std::string_view text, size_t &at,
                    const std::array<std::string_view, N> &names) {
    for (size_t i = 0; i < N; ++i) {
        if (literal(text, at, names[i]))
            return static_cast<unsigned>(i + 1);
    }
    return 0;
}

// The zone's offset east of UTC in seconds: "+hhmm", "-hhmm" or "GMT".
std::optional<std::int64_t> zone_offset(std::string_view text, size_t &at) {
    if (literal(text, at, "GMT"))
        return 0;
    if (at >= text.size() || (text[at] != '+' && text[at] != '-'))
        return std::nullopt;
    const bool west = text[at++] == '-';
    const std::optional<unsigned> hours = digits(text, at, 2);
    const std::optional<unsigned> minutes = digits(text, at, 2);
    if (!hours || !minutes || *hours > 23 || *minutes > 59)
        return std::nullopt;
    const std::int64_t offset = (*hours * 60 + *minutes) * 60;
    return west ? -offset : offset;
}

} // namespace

std::optional<std::int64_t>
ferncove::internal::service_time_seconds(std::string_view text) noexcept {
    static constexpr std::array<std::string_view, 7> weekdays{"Mon", "Tue", "Wed", "Thu",
                                                              "Fri", "Sat", "Sun"};
    static constexpr std::array<std::string_view, 12> months{
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    size_t at = 0;
    if (name_index(text, at, weekdays) == 0 || !literal(text, at, ", "))
        return std::nullopt;
    const std::optional<unsigned> day = digits(text, at, 2);
    if (!day || !literal(text, at, " "))
        return std::nullopt;
    const unsigned month = name_index(text, at, months);
    if (month == 0 || !literal(text, at, " "))
        return std::nullopt;
    const std::optional<unsigned> year = digits(text, at, 4);
    if (!year || !literal(text, at, " "))
        return std::nullopt;
    const std::optional<unsigned> hour = digits(text, at, 2);
    const bool colon1 = hour && literal(text, at, ":");
    const std::optional<unsigned> minute = colon1 ? digits(text, at, 2) : std::nullopt;
    const bool colon2 = minute && literal(text, at, ":");
    const std::optional<unsigned> second = colon2 ? digits(text, at, 2) : std::nullopt;
    if (!second || !literal(text, at, " "))
        return std::nullopt;
    const std::optional<std::int64_t> offset = zone_offset(text, at);
    if (!offset || at != text.size())
        return std::nullopt;
    if (*day < 1 || *day > days_in_month(*year, month) || *hour > 23 || *minute > 59 ||
        *second > 59)
        return std::nullopt;
    const std::int64_t days = days_from_civil(*year, month, *day);
    return ((days * 24 + *hour) * 60 + *minute) * 60 + *second - *offset;
}

namespace {

int32_t delete_files(const char *api_key, const char *const *names, uint64_t count,
                     const request_options &options, response_buffer &answer) {
    const std::string body = deletion_body(names, count);
    return perform_request(endpoint_address("/api/delete", {}, nullptr), api_key, &body, answer,
                           options);
}

// libcurl writes a double quote, CR or LF of a part's name as %22, %0D or
// %0A, so the service would store the file under a name the caller did not
// give; such a name is refused instead.
bool is_sendable_part_name(const char *name) {
    return name == nullptr || std::strpbrk(name, "\"\r\n") == nullptr;
}

int32_t code_of_form_step(CURLcode rc) {
    return rc == CURLE_OUT_OF_MEMORY ? FERNCOVE_ERR_RESOURCES : FERNCOVE_ERR_TRANSFER;
}

using ferncove_upload_parts::part_source;

// One file of an upload: where its bytes come from, the name the site is
// to give it (the part's name) and the part's file name.
struct upload_part {
    part_source source;
    const char *dest_name;
    const char *file_name;
};

// The file name a part sent from `path` carries: its base name.
const char *base_name(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

// libcurl names a part's type from its file name's extension for a few
// extensions, these; a part read from a file it opens itself gets
// "application/octet-stream" otherwise, and one read through callbacks
// none. Parts keep the type a file of libcurl's own would get.
bool has_type_by_name(const char *file_name) {
    static constexpr std::array<std::string_view, 10> named{"gif", "jpg", "jpeg", "png", "svg",
                                                            "txt", "htm", "html", "pdf", "xml"};
    const char *dot = std::strrchr(file_name, '.');
    if (dot == nullptr)
        return false;
    const std::string_view extension(dot + 1);
    return std::any_of(named.begin(), named.end(), [&](std::string_view known) {
        return extension.size() == known.size() &&
               std::equal(known.begin(), known.end(), extension.begin(),
                          [](char a, char b) { return a == (b | 0x20); });
    });
}

// One part per file, in order, named by its destination name; libcurl
// reads each from its source while the request is sent.
int32_t build_upload_form(curl_mime *form, std::vector<upload_part> &parts) {
    for (upload_part &file : parts) {
        curl_mimepart *part = curl_mime_addpart(form);
        if (part == nullptr)
            return FERNCOVE_ERR_RESOURCES;
        CURLcode rc = curl_mime_name(part, file.dest_name);
        if (rc == CURLE_OK)
            rc = curl_mime_filename(part, file.file_name);
        if (rc == CURLE_OK && !has_type_by_name(file.file_name))
            rc = curl_mime_type(part, "application/octet-stream");
        if (rc == CURLE_OK)
            rc = curl_mime_data_cb(part, file.source.size(), part_source::read, part_source::seek,
                                   nullptr, &file.source);
        if (rc != CURLE_OK)
            return code_of_form_step(rc);
    }
    return FERNCOVE_OK;
}

// `parts` must not move while the request is under way: the form points
// at their sources.
int32_t send_upload(const char *api_key, std::vector<upload_part> &parts,
                    const request_options &options, response_buffer &answer) {
    // Declared in the reverse order of their release: form, headers, handle.
    request_handle handle(options);
    if (!handle)
        return FERNCOVE_ERR_RESOURCES;
    answer.start();
    const std::string address = endpoint_address("/api/upload", {}, nullptr);
    slist_ptr headers = bearer_header(api_key);
    // An empty "Expect:" takes libcurl's own out (the list keeps its head).
    if (options.body_without_waiting && curl_slist_append(headers.get(), "Expect:") == nullptr)
        return FERNCOVE_ERR_RESOURCES;
    mime_ptr form(curl_mime_init(handle.get()));
    if (!form)
        return FERNCOVE_ERR_RESOURCES;
    const int32_t form_code = build_upload_form(form.get(), parts);
    if (form_code != FERNCOVE_OK)
        return form_code;

    CURLcode rc = option_setter(handle.get())
                      .set(CURLOPT_URL, address.c_str())
                      .set(CURLOPT_HTTPHEADER, headers.get())
                      .set(CURLOPT_MIMEPOST, form.get())
                      .result();
    if (rc == CURLE_OK)
        rc = apply_standard_settings(handle.get(), answer, options);
    if (rc == CURLE_OK)
        rc = curl_easy_perform(handle.get());

    // The service's verdict, whatever its status, is the caller's to read.
    const int32_t code = result_of(rc, answer);
    if (code != FERNCOVE_OK)
        answer.discard();
    return code;
}

bool is_usable_key(const char *api_key) {
    return has_key(api_key) && is_header_safe(api_key);
}

// Each path is looked at now and opened again only when its part is read
// (part_source::of_path): a call of more files than the process may hold
// open at once still goes.
int32_t upload_files(const char *api_key, const char *const *local_paths,
                     const char *const *dest_names, uint64_t count, const request_options &options,
                     response_buffer &answer) {
    if (!is_usable_key(api_key))
        return FERNCOVE_ERR_NO_KEY;
    std::vector<upload_part> parts;
    parts.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        if (!is_sendable_part_name(dest_names[i]))
            return FERNCOVE_ERR_TRANSFER;
        std::optional<part_source> source = part_source::of_path(local_paths[i]);
        if (!source)
            return FERNCOVE_ERR_TRANSFER;
        parts.push_back({std::move(*source), dest_names[i], base_name(local_paths[i])});
    }
    return send_upload(api_key, parts, options, answer);
}

using ferncove::internal::open_upload;

int32_t upload_open_files(const char *api_key, const open_upload *files, uint64_t count,
                          const request_options &options, response_buffer &answer) {
    if (!is_usable_key(api_key))
        return FERNCOVE_ERR_NO_KEY;
    std::vector<upload_part> parts;
    parts.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        const open_upload &file = files[i];
        if (!is_sendable_part_name(file.dest_name) || file.file_name == nullptr)
            return FERNCOVE_ERR_TRANSFER;
        std::optional<part_source> source = part_source::of_descriptor(file.fd);
        if (!source)
            return FERNCOVE_ERR_TRANSFER;
        parts.push_back({std::move(*source), file.dest_name, file.file_name});
    }
    return send_upload(api_key, parts, options, answer);
}

// An operation's answer handed on as the C functions hand it: the text in a
// block of its own, written only on success.
template <typename Request> int32_t answer_as_text(char *&response, Request &&request) {
    response_buffer answer;
    const int32_t code = request(answer);
    if (code == FERNCOVE_OK)
        response = answer.release();
    return code;
}

// The same, whole, for the internal layer.
template <typename Request> int32_t answer_as_string(std::string &out, Request &&request) {
    response_buffer answer;
    const int32_t code = request(answer);
    if (code == FERNCOVE_OK)
        out.assign(answer.data, answer.length);
    return code;
}

// Runs an operation behind the C boundary: no exception crosses it, and the
// only ones thrown inside are failed allocations.
template <typename Operation> int32_t exception_as_resources(Operation &&operation) noexcept {
    try {
        return operation();
    } catch (...) {
        return FERNCOVE_ERR_RESOURCES;
    }
}

void free_texts(char **texts, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i)
        std::free(texts[i]);
    std::free(texts);
}

} // namespace

std::int32_t ferncove::internal::list_entries(const char *api_key, const char *path,
                                              std::vector<listed_entry> &entries) noexcept {
    return list_entries(api_key, path, {}, entries);
}

std::int32_t ferncove::internal::list_entries(const char *api_key, const char *path,
                                              const request_options &options,
                                              std::vector<listed_entry> &entries) noexcept {
    return exception_as_resources([&] { return fetch_entries(api_key, path, entries, options); });
}

std::int32_t ferncove::internal::site_info(const char *sitename, ferncove_site_info &info,
                                           long &status) noexcept {
    return site_info(sitename, {}, info, status);
}

std::int32_t ferncove::internal::site_info(const char *sitename, const request_options &options,
                                           ferncove_site_info &info, long &status) noexcept {
    status = 0;
    return exception_as_resources(
        [&] { return fetch_site_info(sitename, info, options, &status); });
}

std::int32_t ferncove::internal::upload(const char *api_key, const char *const *local_paths,
                                        const char *const *dest_names, std::uint64_t count,
                                        const request_options &options,
                                        std::string &answer) noexcept {
    return exception_as_resources([&] {
        return answer_as_string(answer, [&](response_buffer &buffer) {
            return upload_files(api_key, local_paths, dest_names, count, options, buffer);
        });
    });
}

std::int32_t ferncove::internal::upload(const char *api_key, const open_upload *files,
                                        std::uint64_t count, const request_options &options,
                                        std::string &answer) noexcept {
    return exception_as_resources([&] {
        return answer_as_string(answer, [&](response_buffer &buffer) {
            return upload_open_files(api_key, files, count, options, buffer);
        });
    });
}

std::int32_t ferncove::internal::delete_files(const char *api_key, const char *const *names,
                                              std::uint64_t count, const request_options &options,
                                              std::string &answer) noexcept {
    return exception_as_resources([&] {
        return answer_as_string(answer, [&](response_buffer &buffer) {
            return ::delete_files(api_key, names, count, options, buffer);
        });
    });
}

// ---------------------------------------------------------------------------
// The exported functions

extern "C" {

int32_t ferncove_info(const char *sitename, ferncove_site_info *info) {
    return exception_as_resources([&] { return fetch_site_info(sitename, *info); });
}

void ferncove_free_info(ferncove_site_info *info) {
    if (info == nullptr)
        return;
    std::free(info->sitename);
    std::free(info->created_at);
    std::free(info->last_updated);
    std::free(info->domain);
    free_texts(info->tags, info->tag_count);
    // Cleared, so that releasing the record again frees nothing twice.
    *info = ferncove_site_info{};
}

int32_t ferncove_list(const char *api_key, const char *path, ferncove_filelist *list) {
    return exception_as_resources([&] { return list_files(api_key, path, *list); });
}

void ferncove_free_filelist(ferncove_filelist *list) {
    if (list == nullptr)
        return;
    free_texts(list->paths, list->count);
    *list = ferncove_filelist{};
}

int32_t ferncove_delete(const char *api_key, const char *const *filenames, uint64_t count,
                        char **response) {
    return exception_as_resources([&] {
        return answer_as_text(*response, [&](response_buffer &answer) {
            return delete_files(api_key, filenames, count, {}, answer);
        });
    });
}

int32_t ferncove_upload(const char *api_key, const char *const *local_paths,
                        const char *const *dest_names, uint64_t count, char **response) {
    return exception_as_resources([&] {
        return answer_as_text(*response, [&](response_buffer &answer) {
            return upload_files(api_key, local_paths, dest_names, count, {}, answer);
        });
    });
}

} // extern "C"
