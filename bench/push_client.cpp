// The least a client can do to send what push sends: the batches of a plan
// (lines [N, [[field name, file name, size], ...], LENGTH], as ferncove_push_sink
// --record writes them, sent in the order of N), each as one multipart upload
// of the files under SITE, over JOBS threads taking the next batch in
// order. Each thread keeps one libcurl handle, and so its connection and
// TLS session, for all its requests; no request waits for 100 Continue;
// X25519 is offered first. Certificate and host-name checks are on, as in
// the library. Prints nothing on success.
//
//   ferncove_push_client PLAN SITE JOBS HOST:PORT CA_FILE
//
// The API key is read from FERNCOVE_API_KEY; the requests go to
// https://ferncove.net, connected to HOST:PORT.
#include "curl_owners.hpp"
#include "json_values.hpp"

#include <curl/curl.h>
#include <jansson.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using ferncove_support::easy_ptr;
using ferncove_support::json_ptr;
using ferncove_support::mime_ptr;
using ferncove_support::slist_ptr;

struct part {
    std::string name;      // the field: the file's path on the site
    std::string file_name; // the part's file name: the local file's base name
};

size_t gather(char *bytes, size_t size, size_t count, void *user) {
    static_cast<std::string *>(user)->append(bytes, size * count);
    return size * count;
}

struct settings {
    std::string site;
    std::string connect_to;
    std::string ca_file;
    std::string authorization;
};

// One upload; an empty text when it succeeded, else what went wrong.
std::string send(CURL *h, const settings &how, const std::vector<part> &batch) {
    mime_ptr form(curl_mime_init(h));
    for (const part &p : batch) {
        curl_mimepart *mime_part = curl_mime_addpart(form.get());
        const std::string local = how.site + "/" + p.name;
        if (mime_part == nullptr || curl_mime_name(mime_part, p.name.c_str()) != CURLE_OK ||
            curl_mime_filedata(mime_part, local.c_str()) != CURLE_OK ||
            curl_mime_filename(mime_part, p.file_name.c_str()) != CURLE_OK)
            return "cannot add " + local + " to the form";
    }
    slist_ptr headers(curl_slist_append(nullptr, how.authorization.c_str()));
    headers.reset(curl_slist_append(headers.release(), "Expect:"));
    const slist_ptr route(curl_slist_append(nullptr, how.connect_to.c_str()));
    std::string answer;
    curl_easy_setopt(h, CURLOPT_URL, "https://ferncove.net/api/upload");
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, route.get());
    curl_easy_setopt(h, CURLOPT_CAINFO, how.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_SSL_EC_CURVES, "X25519:P-256:P-384:P-521");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_MIMEPOST, form.get());
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, gather);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK)
        return curl_easy_strerror(code);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    json_error_t error;
    const json_ptr root(json_loadb(answer.data(), answer.size(), 0, &error));
    const char *result = json_string_value(json_object_get(root.get(), "result"));
    if (status != 200 || result == nullptr || std::strcmp(result, "success") != 0)
        return "answered " + std::to_string(status) + ": " + answer;
    return {};
}

std::vector<std::vector<part>> read_plan(const char *path) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "ferncove_push_client: cannot read %s\n", path);
        std::exit(1);
    }
    std::vector<std::pair<json_int_t, std::vector<part>>> numbered;
    std::string line;
    while (std::getline(in, line)) {
        json_error_t error;
        const json_ptr entry(json_loads(line.c_str(), 0, &error));
        const json_t *parts = json_array_get(entry.get(), 1);
        if (!json_is_integer(json_array_get(entry.get(), 0)) || json_array_size(parts) == 0) {
            std::fprintf(stderr, "ferncove_push_client: %s: not a batch: %s\n", path, line.c_str());
            std::exit(1);
        }
        std::vector<part> batch;
        for (size_t i = 0; i < json_array_size(parts); ++i) {
            const json_t *p = json_array_get(parts, i);
            batch.push_back(
                {json_string_value(json_array_get(p, 0)), json_string_value(json_array_get(p, 1))});
        }
        numbered.emplace_back(json_integer_value(json_array_get(entry.get(), 0)), std::move(batch));
    }
    std::sort(numbered.begin(), numbered.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<std::vector<part>> batches;
    for (auto &[number, batch] : numbered)
        batches.push_back(std::move(batch));
    return batches;
}

} // namespace

int main(int argc, char **argv) {
    const char *key = std::getenv("FERNCOVE_API_KEY");
    if (argc != 6 || key == nullptr) {
        std::fprintf(stderr, "usage: FERNCOVE_API_KEY=KEY ferncove_push_client PLAN SITE JOBS "
                             "HOST:PORT CA_FILE\n");
        return 2;
    }
    const auto batches = read_plan(argv[1]);
    const settings how{argv[2], std::string("ferncove.net:443:") + argv[4], argv[5],
                       std::string("Authorization: Bearer ") + key};
    const int jobs = std::atoi(argv[3]) > 0 ? std::atoi(argv[3]) : 1;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::atomic<size_t> next{0};
    std::mutex failures_mutex;
    std::vector<std::string> failures;
    std::vector<std::thread> senders;
    for (int i = 0; i < jobs; ++i)
        senders.emplace_back([&] {
            const easy_ptr handle(curl_easy_init());
            for (size_t b; handle && (b = next++) < batches.size();) {
                std::string failure = send(handle.get(), how, batches[b]);
                if (!failure.empty()) {
                    const std::lock_guard lock(failures_mutex);
                    failures.push_back("request " + std::to_string(b + 1) + ": " + failure);
                }
            }
        });
    for (auto &t : senders)
        t.join();
    curl_global_cleanup();
    for (const auto &f : failures)
        std::fprintf(stderr, "ferncove_push_client: %s\n", f.c_str());
    return failures.empty() ? 0 : 1;
}
