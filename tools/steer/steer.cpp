// libferncove-steer: loaded with LD_PRELOAD (or linked ahead of libcurl), it
// sends a program's transfers for ferncove.net to a local emulator.
//
//   FERNCOVE_CONNECT_TO=HOST:PORT  connect there instead of ferncove.net:443
//   FERNCOVE_CAINFO=FILE           trust the CA certificates in FILE
//
// The request still names ferncove.net, so the server's certificate is
// checked against that name and against the given CA: no TLS check is
// relaxed. A variable that is unset or empty changes nothing. The variables
// are read on every transfer, so a program may change them between calls.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace {

using perform_function = CURLcode (*)(CURL *);

perform_function real_perform() {
    static const auto real =
        reinterpret_cast<perform_function>(dlsym(RTLD_NEXT, "curl_easy_perform"));
    if (real == nullptr) {
        std::fprintf(stderr, "ferncove-steer: libcurl's curl_easy_perform not found\n");
        std::abort();
    }
    return real;
}

struct slist_deleter {
    void operator()(curl_slist *list) const noexcept { curl_slist_free_all(list); }
};
using slist_ptr = std::unique_ptr<curl_slist, slist_deleter>;

const char *setting(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

bool is_port(std::string_view text) {
    if (text.empty() || text.size() > 5)
        return false;
    unsigned long port = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        port = port * 10 + static_cast<unsigned long>(c - '0');
    }
    return port > 0 && port <= 65535;
}

// The CURLOPT_CONNECT_TO entry for "HOST:PORT" ("[::1]:PORT" for IPv6), or
// nothing when the value has no host or no valid port.
std::optional<std::string> route_for(std::string_view target) {
    const size_t colon = target.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || !is_port(target.substr(colon + 1)))
        return std::nullopt;
    std::string route = "ferncove.net:443:";
    route += target;
    return route;
}

// Detaches the routing list from the handle once the transfer is over, so
// the handle never points at a freed list, then frees it.
class routing {
  public:
    explicit routing(CURL *handle) : handle_(handle) {}
    routing(const routing &) = delete;
    routing &operator=(const routing &) = delete;
    ~routing() {
        if (list_)
            curl_easy_setopt(handle_, CURLOPT_CONNECT_TO, nullptr);
    }

    CURLcode apply(const std::string &route) {
        list_.reset(curl_slist_append(nullptr, route.c_str()));
        if (!list_)
            return CURLE_OUT_OF_MEMORY;
        return curl_easy_setopt(handle_, CURLOPT_CONNECT_TO, list_.get());
    }

  private:
    CURL *handle_;
    slist_ptr list_;
};

} // namespace

extern "C" __attribute__((visibility("default"))) CURLcode curl_easy_perform(CURL *handle) {
    const perform_function forward = real_perform();
    routing route_holder(handle);

    if (const char *target = setting("FERNCOVE_CONNECT_TO")) {
        const auto route = route_for(target);
        if (!route) {
            // Going on would reach the real service, which the caller asked
            // not to: the transfer fails instead.
            std::fprintf(stderr, "ferncove-steer: FERNCOVE_CONNECT_TO must be HOST:PORT\n");
            return CURLE_BAD_FUNCTION_ARGUMENT;
        }
        if (const CURLcode rc = route_holder.apply(*route); rc != CURLE_OK)
            return rc;
    }
    if (const char *ca_file = setting("FERNCOVE_CAINFO")) {
        if (const CURLcode rc = curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file); rc != CURLE_OK)
            return rc;
    }
    return forward(handle);
}
