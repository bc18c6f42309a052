/*
 * Makes the service's requests with plain libcurl and jansson, as a yardstick for the library.
 * Each raw call creates its own handle, sets what is special to its request and passes it to
 * perform(), which adds the shared options and collects the answer in an answer_buffer. The info
 * and list calls then parse that answer and copy its texts out, while delete and upload are judged
 * by transfer and status alone. A separate fetch at the end counts bytes without storing them.
 */
#include "raw_calls.hpp"

#include "curl_owners.hpp"
#include <curl/curl.h>
#include <jansson.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace ferncove_bench {
namespace {

using ferncove_support::easy_ptr;
using ferncove_support::json_ptr;
using ferncove_support::mime_ptr;
using ferncove_support::slist_ptr;

struct curl_text_deleter {
    void operator()(char *text) const noexcept { curl_free(text); }
};
using curl_text_ptr = std::unique_ptr<char, curl_text_deleter>;

// The answer, gathered the way libcurl's own examples do: one realloc per
// chunk to exactly the size so far plus a terminating zero.
struct answer_buffer {
    // Owned here and null until the first chunk arrives; the length leaves out the terminating
    // zero.
    char *data = nullptr;
    size_t length = 0;
    answer_buffer() = default;
    answer_buffer(const answer_buffer &) = delete;
    answer_buffer &operator=(const answer_buffer &) = delete;
    ~answer_buffer() { std::free(data); }
};

// Write callback for libcurl, called once per chunk. An answer of 10 bytes that gets 5 more is
// reallocated to 16: 15 bytes of text and the zero.
size_t gather(char *bytes, size_t size, size_t count, void *user) {
    auto &answer = *static_cast<answer_buffer *>(user);
    const size_t n = size * count;
    auto *grown = static_cast<char *>(std::realloc(answer.data, answer.length + n + 1));
    // Returning less than was offered makes libcurl abort the transfer. The old block is still
    // held by the answer, whose destructor frees it.
    if (grown == nullptr)
        return 0;
    std::memcpy(grown + answer.length, bytes, n);
    answer.data = grown;
    answer.length += n;
    answer.data[answer.length] = '\0';
    return n;
}

// A null or empty key gives a null list, which perform() takes to mean that no header is to be
// added.
slist_ptr authorization(const char *api_key) {
    if (api_key == nullptr || *api_key == '\0')
        return nullptr;
    const std::string line = std::string("Authorization: Bearer ") + api_key;
    return slist_ptr(curl_slist_append(nullptr, line.c_str()));
}

// The value is percent-encoded, the name is not. A null value leaves the address without a query;
// a length of 0 tells curl_easy_escape() to measure the text itself.
std::string with_query(CURL *handle, const char *address, const char *name, const char *value) {
    std::string url = address;
    if (value != nullptr) {
        const curl_text_ptr escaped(curl_easy_escape(handle, value, 0));
        url = url + "?" + name + "=" + escaped.get();
    }
    return url;
}

// Options set by the caller beforehand, such as a POST body or a form, stay in force. libcurl
// keeps only a pointer to the header list, so the caller must hold the list until this returns.
bool perform(CURL *handle, const std::string &url, curl_slist *headers, answer_buffer &answer) {
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    if (headers != nullptr)
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, gather);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer);
    long status = 0;
    const bool done = curl_easy_perform(handle) == CURLE_OK &&
                      curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK;
    // A completed transfer can still carry an HTTP error, so the status is checked too. Redirects
    // are not followed, and a 302 therefore counts as success.
    return done && status < 400;
}

// Frees the text as soon as the tree is built, because jansson keeps its own copies of the
// strings. The pointer is cleared so that the buffer's destructor does not free it again. Bad JSON
// gives a null root, which the jansson getters in the callers accept and answer with null.
json_ptr parse(answer_buffer &answer) {
    json_error_t error;
    json_ptr root(json_loadb(answer.data, answer.length, 0, &error));
    std::free(answer.data);
    answer.data = nullptr;
    return root;
}

// Null for a missing member or one that is not a string; otherwise the caller frees the copy.
char *copy_text(const json_t *value) {
    const char *text = json_string_value(value);
    return text ? strdup(text) : nullptr;
}

// Copies of the texts in an array (of a member of each element, if named),
// released again at once.
bool copy_texts(const json_t *array, const char *member) {
    const size_t count = json_array_size(array);
    // calloc() may return null for zero elements, which would look like a failure, so an empty
    // array still asks for one slot.
    auto **texts = static_cast<char **>(std::calloc(count ? count : 1, sizeof(char *)));
    if (texts == nullptr)
        return false;
    for (size_t i = 0; i < count; ++i) {
        const json_t *element = json_array_get(array, i);
        texts[i] = copy_text(member ? json_object_get(element, member) : element);
    }
    for (size_t i = 0; i < count; ++i)
        std::free(texts[i]);
    std::free(texts);
    return true;
}

} // namespace

bool raw_info(const char *sitename) {
    easy_ptr handle(curl_easy_init());
    answer_buffer answer;
    // The handle is tested first because with_query() already uses it for the encoding.
    if (!handle ||
        !perform(handle.get(),
                 with_query(handle.get(), "https://ferncove.net/api/info", "sitename", sitename),
                 nullptr, answer))
        return false;
    const json_ptr root = parse(answer);
    const json_t *info = json_object_get(root.get(), "info");
    const char *result = json_string_value(json_object_get(root.get(), "result"));
    if (!json_is_object(info) || result == nullptr || std::strcmp(result, "success") != 0)
        return false;
    for (const char *member : {"sitename", "created_at", "last_updated", "domain"})
        std::free(copy_text(json_object_get(info, member)));
    // The volatile store keeps the compiler from dropping the conversion as unused work.
    volatile json_int_t hits = json_integer_value(json_object_get(info, "hits"));
    (void)hits;
    return copy_texts(json_object_get(info, "tags"), nullptr);
}

bool raw_list(const char *api_key, const char *path) {
    easy_ptr handle(curl_easy_init());
    const slist_ptr headers = authorization(api_key);
    answer_buffer answer;
    if (!handle || !perform(handle.get(),
                            with_query(handle.get(), "https://ferncove.net/api/list", "path", path),
                            headers.get(), answer))
        return false;
    const json_ptr root = parse(answer);
    const json_t *files = json_object_get(root.get(), "files");
    // copy_texts() takes a missing array for an empty one, so an answer without "files" has to be
    // rejected here.
    return files != nullptr && copy_texts(files, "path");
}

bool raw_delete_body(const char *api_key, const std::string &body) {
    easy_ptr handle(curl_easy_init());
    const slist_ptr headers = authorization(api_key);
    answer_buffer answer;
    if (!handle)
        return false;
    curl_easy_setopt(handle.get(), CURLOPT_POST, 1L);
    // With the size given, libcurl does not have to search the body for its end.
    curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body.size()));
    // libcurl does not copy this body; the string has to stay unchanged until the transfer is
    // over.
    curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDS, body.c_str());
    return perform(handle.get(), "https://ferncove.net/api/delete", headers.get(), answer);
}

// Each name ends in '&', the last one included, and an '&' inside a name is encoded as %26. The
// bench server counts these separators, so ten names are reported as 10 deleted.
bool raw_delete(const char *api_key, const char *const *names, uint64_t count) {
    std::string body;
    for (uint64_t i = 0; i < count; ++i) {
        const curl_text_ptr escaped(curl_easy_escape(nullptr, names[i], 0));
        body += "filenames[]=";
        body += escaped.get();
        body += '&';
    }
    return raw_delete_body(api_key, body);
}

bool raw_upload(const char *api_key, const char *local_path, const char *dest_name) {
    easy_ptr handle(curl_easy_init());
    const slist_ptr headers = authorization(api_key);
    answer_buffer answer;
    if (!handle)
        return false;
    const mime_ptr form(curl_mime_init(handle.get()));
    curl_mimepart *part = curl_mime_addpart(form.get());
    // The form field's name carries the destination path. libcurl opens the local file itself and
    // reads it while sending.
    if (part == nullptr || curl_mime_name(part, dest_name) != CURLE_OK ||
        curl_mime_filedata(part, local_path) != CURLE_OK)
        return false;
    // The handle only refers to the form, which therefore has to live until perform() returns.
    curl_easy_setopt(handle.get(), CURLOPT_MIMEPOST, form.get());
    return perform(handle.get(), "https://ferncove.net/api/upload", headers.get(), answer);
}

} // namespace ferncove_bench

namespace ferncove_bench {
namespace {

// Must return the full chunk size, or libcurl would take the chunk for a failed write.
size_t count_only(char *, size_t size, size_t count, void *user) {
    *static_cast<uint64_t *>(user) += size * count;
    return size * count;
}

} // namespace

// The text goes into the address unencoded, so it should be plain digits. The HTTP status is not
// looked at: the body of an error answer would be counted as well.
uint64_t fetch_listing_length(const char *files) {
    easy_ptr handle(curl_easy_init());
    if (!handle)
        return 0;
    const std::string url = std::string("https://ferncove.net/api/list?path=") + files;
    uint64_t length = 0;
    curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, count_only);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &length);
    return curl_easy_perform(handle.get()) == CURLE_OK ? length : 0;
}

} // namespace ferncove_bench
