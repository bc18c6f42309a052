// Answers of site information and listing: arbitrary bytes, cut into
// arbitrary chunks, with an arbitrary status and transfer result, through
// the library's write callback, answer checks and JSON handling.
//
// The listing's entries are also read here the way the library once read
// them, through a jansson tree, and must come out the same: the library
// reads the listing itself, and takes exactly what jansson takes.
//
// Input: byte 0 picks the operation (bit 0: a listing; bit 1 with it: the
// internal layer's entries rather than ferncove_list), bytes 1-2 the
// status, byte 3 the transfer result, bytes 4-7 four chunk lengths; the
// rest is the answer.
#include "fake_transfer.hpp"
#include "internal/listing.hpp"

#include <ferncove.h>
#include <jansson.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

using namespace ferncove_fuzz;

namespace {

// Bytes 0 to 7 steer the run and the answer starts at byte 8. The chunk loop in the entry point
// runs from byte 4 up to this bound, which is what makes it four lengths.
constexpr size_t header_size = 8;

// Aborting is what makes the fuzzer record the input as a crash, and unlike assert it stays active
// when NDEBUG is defined.
void require(bool condition, const char *what) {
    if (!condition) {
        std::fprintf(stderr, "answer fuzz: %s\n", what);
        std::abort();
    }
}

// Compares raw bytes, padding included, with a pattern rebuilt here. It works only if the caller
// filled the record with the same 0xA5 through memset before the call; a single byte written since
// then makes it false.
template <typename Record> bool all_poisoned(const Record &record) {
    Record pattern;
    std::memset(static_cast<void *>(&pattern), 0xA5, sizeof pattern);
    return std::memcmp(&pattern, &record, sizeof record) == 0;
}

// Every text of a filled record is readable to its end.
size_t touch(const char *text) {
    // A null text counts as zero bytes. For others strlen walks to the terminator, so a memory
    // checker would catch a text that is freed or not terminated.
    return text ? std::strlen(text) : 0;
}

void check_result(int32_t code, const scripted_answer &answer) {
    require(code >= FERNCOVE_OK && code <= FERNCOVE_ERR_CONTENT, "result out of range");
    // The transfer result is looked at before the status, because a failed transfer must win over
    // whatever status came with it. An out-of-memory transfer may give either 1 or 2. With a good
    // transfer and a status below 400, the code depends on the answer's content and only the range
    // check applies.
    if (answer.result != CURLE_OK)
        require(code == FERNCOVE_ERR_TRANSFER ||
                    (code == FERNCOVE_ERR_RESOURCES && answer.result == CURLE_OUT_OF_MEMORY),
                "a failed transfer gave a result other than 1 or 2");
    else if (answer.status >= 400)
        require(code == FERNCOVE_ERR_TRANSFER, "a failing status did not give 2");
}

void info(const scripted_answer &answer) {
    ferncove_site_info record;
    std::memset(static_cast<void *>(&record), 0xA5, sizeof record);
    const int32_t code = ferncove_info("fern", &record);
    check_result(code, answer);
    if (code != FERNCOVE_OK) {
        // A failed call must leave the record exactly as it was. It is not freed on this path
        // either, since its pointers are still the 0xA5 pattern.
        require(all_poisoned(record), "info record written on failure");
        return;
    }
    size_t total = touch(record.sitename) + touch(record.created_at) + touch(record.last_updated) +
                   touch(record.domain);
    // The array pointer is null exactly when the count is zero, so a caller may test either one.
    require((record.tags == nullptr) == (record.tag_count == 0), "tags and tag_count disagree");
    for (uint64_t i = 0; i < record.tag_count; ++i)
        total += touch(record.tags[i]);
    require(total <= answer.body.size(), "texts longer than the answer");
    ferncove_free_info(&record);
}

void list(const scripted_answer &answer) {
    ferncove_filelist record;
    std::memset(static_cast<void *>(&record), 0xA5, sizeof record);
    const int32_t code = ferncove_list("key", nullptr, &record);
    check_result(code, answer);
    if (code != FERNCOVE_OK) {
        require(all_poisoned(record), "file list written on failure");
        return;
    }
    require((record.paths == nullptr) == (record.count == 0), "paths and count disagree");
    size_t total = 0;
    for (uint64_t i = 0; i < record.count; ++i)
        total += touch(record.paths[i]);
    require(total <= answer.body.size(), "paths longer than the answer");
    ferncove_free_filelist(&record);
}

// True for an empty text too, so the caller checks the length of 40 alongside it.
bool is_lower_hex(const std::string &text) {
    for (const char ch : text) {
        if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')))
            return false;
    }
    return true;
}

// The listing through a jansson tree (flags 0): its result and entries.
namespace by_jansson {

// Jansson's type checks accept a null pointer and answer false, so a missing member and one of
// another type both come out as no value.
std::optional<std::string> text(const json_t *value) {
    if (!json_is_string(value))
        return std::nullopt;
    return std::string(json_string_value(value), json_string_length(value));
}

// Upper-case digits are folded to lower case, so "AB" followed by 38 digits is kept as "ab" and
// the same digits. One character outside hex, or a length other than 40, drops the whole digest.
std::optional<std::string> sha1(const json_t *value) {
    std::optional<std::string> digest = text(value);
    if (!digest || digest->size() != 40)
        return std::nullopt;
    for (char &ch : *digest) {
        if (ch >= 'A' && ch <= 'F')
            ch = static_cast<char>(ch - 'A' + 'a');
        else if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')))
            return std::nullopt;
    }
    return digest;
}

// Each member is judged alone: a wrong type leaves that one unset and the entry stays. An element
// that is not an object yields null for every lookup and so becomes an entry with nothing read
// into it.
ferncove::internal::listed_entry entry_of(const json_t *element) {
    ferncove::internal::listed_entry entry;
    entry.path = text(json_object_get(element, "path"));
    const json_t *size = json_object_get(element, "size");
    // A negative size is left unset, and so is 1.0, which jansson holds as a real and not an
    // integer.
    if (json_is_integer(size) && json_integer_value(size) >= 0)
        entry.size = static_cast<uint64_t>(json_integer_value(size));
    entry.sha1_hash = sha1(json_object_get(element, "sha1_hash"));
    const json_t *directory = json_object_get(element, "is_directory");
    if (json_is_boolean(directory))
        entry.is_directory = json_is_true(directory);
    entry.updated_at = text(json_object_get(element, "updated_at"));
    if (entry.updated_at)
        entry.updated_at_seconds = ferncove::internal::service_time_seconds(*entry.updated_at);
    return entry;
}

int32_t read(const std::string &body, std::vector<ferncove::internal::listed_entry> &entries) {
    json_error_t error;
    // With flags 0 jansson wants an array or object at the top and nothing but white space after
    // it, so an empty answer or trailing text counts as not JSON.
    json_t *root = json_loadb(body.data(), body.size(), 0, &error);
    if (root == nullptr)
        return FERNCOVE_ERR_NOT_JSON;
    const json_t *files = json_object_get(root, "files");
    if (files != nullptr) {
        // The size of something that is not an array is 0, so {"files":5} succeeds with no
        // entries, while an answer without "files" is a content error.
        for (size_t i = 0; i < json_array_size(files); ++i)
            entries.push_back(entry_of(json_array_get(files, i)));
    }
    json_decref(root);
    return files != nullptr ? FERNCOVE_OK : FERNCOVE_ERR_CONTENT;
}

} // namespace by_jansson

// When the whole answer came and was read, it was read as jansson reads it.
void same_as_jansson(int32_t code, const std::vector<ferncove::internal::listed_entry> &list,
                     const scripted_answer &answer) {
    // After any other result the answer may not have arrived whole or been read, so there is
    // nothing to compare.
    if (code != FERNCOVE_OK && code != FERNCOVE_ERR_NOT_JSON && code != FERNCOVE_ERR_CONTENT)
        return;
    std::vector<ferncove::internal::listed_entry> expected;
    require(by_jansson::read(answer.body, expected) == code, "a result other than jansson's");
    if (code == FERNCOVE_OK)
        require(list == expected, "entries other than jansson's");
}

void entries(const scripted_answer &answer) {
    using ferncove::internal::listed_entry;
    listed_entry poison;
    poison.path = "untouched";
    // The list starts with one marked entry. On failure it must still be there alone; on success
    // it must be gone, because the expected list is built from empty and has to match exactly.
    std::vector<listed_entry> list{poison};
    const int32_t code = ferncove::internal::list_entries("key", nullptr, list);
    check_result(code, answer);
    same_as_jansson(code, list, answer);
    if (code != FERNCOVE_OK) {
        require(list.size() == 1 && list[0] == poison, "entries written on failure");
        return;
    }
    size_t total = 0;
    for (const listed_entry &entry : list) {
        total += entry.path ? entry.path->size() : 0;
        total += entry.updated_at ? entry.updated_at->size() : 0;
        if (entry.sha1_hash)
            require(entry.sha1_hash->size() == 40 && is_lower_hex(*entry.sha1_hash),
                    "a sha1_hash that is not 40 lower-case hex digits");
        require(!entry.updated_at_seconds || entry.updated_at, "a time read from no text");
        // Jansson's integers are signed 64-bit, so a larger value could not have come from a
        // listing it accepts.
        if (entry.size)
            require(*entry.size <= static_cast<uint64_t>(INT64_MAX), "a size beyond int64");
    }
    require(total <= answer.body.size(), "texts longer than the answer");
}

// CURLE_OK fills four of the eight places, so half of the values of byte 3 let the transfer
// succeed and the code behind it gets exercised.
const CURLcode transfer_results[] = {CURLE_OK,
                                     CURLE_OK,
                                     CURLE_OK,
                                     CURLE_OK,
                                     CURLE_OPERATION_TIMEDOUT,
                                     CURLE_RECV_ERROR,
                                     CURLE_OUT_OF_MEMORY,
                                     CURLE_PARTIAL_FILE};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Returning -1 tells libFuzzer to keep the input out of its corpus.
    if (size < header_size)
        return -1;
    scripted_answer answer;
    // Two bytes, high one first, reduced to 0 to 999: 0x05 0xB0 is 1456 and gives status 456.
    answer.status = static_cast<long>((data[1] << 8 | data[2]) % 1000);
    answer.result =
        transfer_results[data[3] % (sizeof transfer_results / sizeof *transfer_results)];
    // Zero lengths are dropped, so bytes 3, 0, 5, 0 cycle as 3, 5, 3, 5, and four zeros leave the
    // list empty, which delivers the answer in one piece.
    for (size_t i = 4; i < header_size; ++i)
        if (data[i] != 0)
            answer.chunks.push_back(data[i]);
    answer.body.assign(reinterpret_cast<const char *>(data + header_size), size - header_size);
    forget_request();
    script(answer);
    // The test for both bits has to come first, since bit 0 alone also matches 3. Bit 1 without
    // bit 0 falls through to site information.
    if ((data[0] & 3) == 3)
        entries(answer);
    else if (data[0] & 1)
        list(answer);
    else
        info(answer);
    // Holds for failures as well: the library must not retry, nor give up before performing.
    require(seen().performs == 1, "not exactly one transfer");
    return 0;
}
