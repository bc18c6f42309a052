/*
 * Stands in for two libcurl functions so that tests decide where a transfer connects and whether a
 * handle can be made. Tests set the port and the number of failures, kept in atomics because the
 * library may call from many threads; the replacements read them and pass the call on to libcurl.
 * A port must be set before the first transfer, since it starts at 0.
 */
#include "steering.hpp"

#include "certs.hpp"
#include "curl_owners.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace ferncove_test {

const certificate_authority &trusted_ca() {
    static const certificate_authority ca("ferncove test CA");
    return ca;
}

namespace {

std::atomic<int> routed_port{0};
std::atomic<int> failing_inits{0};
std::atomic<long> started{0};

// RTLD_NEXT looks only past the object this code is in, so it finds libcurl's function and not the
// replacement, which would call itself without end.
template <typename Function> Function real(const char *name) {
    void *symbol = dlsym(RTLD_NEXT, name);
    if (symbol == nullptr) {
        std::fprintf(stderr, "steering: libcurl's %s not found\n", name);
        std::abort();
    }
    return reinterpret_cast<Function>(symbol);
}

} // namespace

namespace steering {
void route_to(int port) {
    routed_port = port;
}
void fail_handle_creation(int count) {
    failing_inits = count;
}
long transfers_started() {
    return started;
}
} // namespace steering

} // namespace ferncove_test

using namespace ferncove_test;

extern "C" CURL *curl_easy_init(void) {
    static const auto forward = real<CURL *(*)(void)>("curl_easy_init");
    // A failed exchange reloads the count, so threads racing here use up exactly the number asked
    // for: with 1 left and two callers, one gets null and the other goes on to libcurl.
    int left = failing_inits.load();
    while (left > 0) {
        if (failing_inits.compare_exchange_weak(left, left - 1))
            return nullptr;
    }
    return forward();
}

extern "C" CURLcode curl_easy_perform(CURL *handle) {
    static const auto forward = real<CURLcode (*)(CURL *)>("curl_easy_perform");
    // Counted before the set-up below, so a transfer that fails there counts as started too.
    ++started;
    const std::string route = "ferncove.net:443:127.0.0.1:" + std::to_string(routed_port.load());
    std::unique_ptr<curl_slist, slist_deleter> connect_to(
        curl_slist_append(nullptr, route.c_str()));
    const std::string &ca = trusted_ca().cert_pem();
    curl_blob blob{const_cast<char *>(ca.data()), ca.size(), CURL_BLOB_COPY};
    if (!connect_to || curl_easy_setopt(handle, CURLOPT_CONNECT_TO, connect_to.get()) != CURLE_OK ||
        curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob) != CURLE_OK ||
        curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr) != CURLE_OK)
        return CURLE_OUT_OF_MEMORY;
    const CURLcode rc = forward(handle);
    // The list must not outlive its use: detach it before it is freed.
    curl_easy_setopt(handle, CURLOPT_CONNECT_TO, nullptr);
    return rc;
}
