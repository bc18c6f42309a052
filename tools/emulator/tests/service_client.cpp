#include "service_client.hpp"

#include "curl_owners.hpp"
#include "ferncove.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace emulator_test {
namespace fs = std::filesystem;
namespace {

using ferncove_support::easy_ptr;
using ferncove_support::mime_ptr;
using ferncove_support::slist_ptr;

std::string taken_text(char *text) {
    std::string copy = text != nullptr ? text : "";
    std::free(text);
    return copy;
}

std::vector<const char *> pointers(const std::vector<std::string> &texts) {
    std::vector<const char *> result;
    for (const auto &text : texts)
        result.push_back(text.c_str());
    return result;
}

std::optional<std::string> optional_text(const char *text) {
    return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}

size_t gather(char *bytes, size_t size, size_t count, void *user) {
    static_cast<std::string *>(user)->append(bytes, size * count);
    return size * count;
}

// A request with the standard checks on; `prepare` adds the method's options.
template <typename Prepare>
http_answer perform(const std::string &target, const std::string &key,
                    const std::vector<std::string> &header_lines, Prepare prepare) {
    easy_ptr handle(curl_easy_init());
    const std::string address = "https://ferncove.net" + target;
    slist_ptr headers;
    const auto add_header = [&headers](const std::string &line) {
        curl_slist *longer = curl_slist_append(headers.get(), line.c_str());
        if (!headers)
            headers.reset(longer);
    };
    if (!key.empty())
        add_header("Authorization: Bearer " + key);
    for (const auto &line : header_lines)
        add_header(line);
    std::string body;
    curl_easy_setopt(handle.get(), CURLOPT_URL, address.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, gather);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(handle.get(), CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle.get(), CURLOPT_SSL_VERIFYHOST, 2L);
    prepare(handle.get());
    http_answer answer;
    if (curl_easy_perform(handle.get()) == CURLE_OK)
        curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &answer.status);
    curl_easy_getinfo(handle.get(), CURLINFO_SIZE_UPLOAD_T, &answer.bytes_sent);
    answer.text = body;
    answer.body = parse_json(body);
    return answer;
}

} // namespace

json_ptr parse_json(const std::string &text) {
    return json_ptr(json_loadb(text.data(), text.size(), 0, nullptr));
}

std::string text_of(const json_t *object, const char *name) {
    const char *text = json_string_value(json_object_get(object, name));
    return text != nullptr ? text : "";
}

std::string http_answer::error_type() const {
    return text_of(body.get(), "error_type");
}

text_answer upload(const std::string &key,
                   const std::vector<std::pair<std::string, std::string>> &files,
                   const fs::path &scratch) {
    std::vector<std::string> locals, names;
    for (const auto &[name, content] : files) {
        locals.push_back((scratch / ("local-" + std::to_string(locals.size()))).string());
        std::ofstream(locals.back(), std::ios::binary) << content;
        names.push_back(name);
    }
    const auto local_pointers = pointers(locals);
    const auto name_pointers = pointers(names);
    char *response = nullptr;
    text_answer answer;
    answer.code = ferncove_upload(key.c_str(), local_pointers.data(), name_pointers.data(),
                                  files.size(), &response);
    answer.body = taken_text(response);
    return answer;
}

text_answer remove(const std::string &key, const std::vector<std::string> &names) {
    const auto name_pointers = pointers(names);
    char *response = nullptr;
    text_answer answer;
    answer.code = ferncove_delete(key.c_str(), name_pointers.data(), names.size(), &response);
    answer.body = taken_text(response);
    return answer;
}

listing list(const std::string &key, const char *path) {
    ferncove_filelist files{};
    listing result;
    result.code = ferncove_list(key.c_str(), path, &files);
    if (result.code != FERNCOVE_OK)
        return result;
    for (uint64_t i = 0; i < files.count; ++i)
        result.paths.emplace_back(files.paths[i] != nullptr ? files.paths[i] : "(null)");
    ferncove_free_filelist(&files);
    return result;
}

information info(const char *sitename) {
    ferncove_site_info record{};
    information result;
    result.code = ferncove_info(sitename, &record);
    if (result.code != FERNCOVE_OK)
        return result;
    result.sitename = record.sitename != nullptr ? record.sitename : "";
    result.hits = record.hits;
    result.created_at = optional_text(record.created_at);
    result.last_updated = optional_text(record.last_updated);
    result.domain = optional_text(record.domain);
    for (uint64_t i = 0; i < record.tag_count; ++i)
        result.tags.emplace_back(record.tags[i] != nullptr ? record.tags[i] : "(null)");
    ferncove_free_info(&record);
    return result;
}

http_answer raw_get(const std::string &target, const std::string &key) {
    return perform(target, key, {}, [](CURL *) {});
}

http_answer raw_request(const std::string &target, const std::string &key,
                        const std::vector<std::string> &header_lines,
                        const std::function<void(CURL *)> &prepare) {
    return perform(target, key, header_lines, prepare);
}

http_answer raw_post(const std::string &target, const std::string &key,
                     const std::string &content_type, const std::string &body) {
    return perform(target, key, {"Content-Type: " + content_type}, [&](CURL *handle) {
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
    });
}

http_answer raw_upload(const std::string &key, const std::string &part_name,
                       const std::string &content) {
    mime_ptr form;
    return perform("/api/upload", key, {}, [&](CURL *handle) {
        form.reset(curl_mime_init(handle));
        curl_mimepart *part = curl_mime_addpart(form.get());
        curl_mime_name(part, part_name.c_str());
        curl_mime_filename(part, "local.bin");
        curl_mime_data(part, content.data(), content.size());
        curl_easy_setopt(handle, CURLOPT_MIMEPOST, form.get());
    });
}

http_answer raw_zeros(const std::string &target, const std::string &key,
                      const std::vector<std::string> &header_lines, uint64_t length) {
    struct source {
        uint64_t left;
    } zeros{length};
    const auto read_zeros = [](char *buffer, size_t size, size_t count, void *user) -> size_t {
        auto *from = static_cast<source *>(user);
        const size_t n = static_cast<size_t>(std::min<uint64_t>(size * count, from->left));
        std::memset(buffer, 0, n);
        from->left -= n;
        return n;
    };
    return perform(target, key, header_lines, [&](CURL *handle) {
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        curl_easy_setopt(handle, CURLOPT_READFUNCTION, +read_zeros);
        curl_easy_setopt(handle, CURLOPT_READDATA, &zeros);
    });
}

std::string hex_escaped(const std::string &value, char mark) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out += ch;
        } else {
            out += mark;
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

std::string percent_encoded(const std::string &value) {
    return hex_escaped(value, '%');
}

} // namespace emulator_test
