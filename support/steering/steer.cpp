// The steering of transfers for ferncove.net, the one definition of
// curl_easy_perform that takes a program's transfers ahead of libcurl's.
// It is used two ways:
// - as libferncove-steer, loaded with LD_PRELOAD (or linked ahead of
//   libcurl), it sends a program's transfers to a local emulator:
//
//   FERNCOVE_CONNECT_TO=HOST:PORT  connect there instead of ferncove.net:443;
//                                  HOST is a name, an IPv4 address or an IPv6
//                                  address in brackets, PORT 1 to 65535, and
//                                  any other value fails every transfer
//   FERNCOVE_CAINFO=FILE           trust the CA certificates in FILE, and no
//                                  others
//
//   A variable that is unset or empty changes nothing. The variables are
//   read on every transfer, so a program may change them between calls.
// - linked into a program that sets its route itself (steer_control.hpp):
//   from then on the environment is not read, and a transfer without a
//   well-formed route fails rather than reach the real service.
//
// The request still names ferncove.net, so the server's certificate is
// checked against that name and against the given CA: no TLS check is
// relaxed.
#include "steer_control.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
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

bool is_address(int family, std::string_view text) {
    const std::string copy(text);
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(family, copy.c_str(), address) == 1;
}

bool is_label_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// A host name of dot-separated labels (letters, digits, inner hyphens); one
// that looks like a dotted IPv4 address must be one.
bool is_host_name(std::string_view text) {
    if (text.empty() || text.size() > 253)
        return false;
    if (text.find_first_not_of("0123456789.") == std::string_view::npos)
        return is_address(AF_INET, text);
    size_t start = 0;
    while (start <= text.size()) {
        const size_t dot = std::min(text.find('.', start), text.size());
        const std::string_view label = text.substr(start, dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (const char c : label) {
            if (!is_label_character(c))
                return false;
        }
        start = dot + 1;
    }
    return true;
}

// A host name, an IPv4 address, or an IPv6 address in brackets. libcurl
// reads an empty host in a connect-to entry as "keep the URL's host", so
// nothing short of a whole host may pass.
bool is_host(std::string_view text) {
    if (text.size() > 2 && text.front() == '[' && text.back() == ']')
        return is_address(AF_INET6, text.substr(1, text.size() - 2));
    return is_host_name(text);
}

// The CURLOPT_CONNECT_TO entry for exactly "HOST:PORT" ("[::1]:PORT" for
// IPv6), or nothing for any other value.
std::optional<std::string> route_for(std::string_view target) {
    const size_t colon = target.rfind(':');
    if (colon == std::string_view::npos || !is_host(target.substr(0, colon)) ||
        !is_port(target.substr(colon + 1)))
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

// What one transfer is to be given: read from the environment, or set by
// the program itself.
struct settings {
    std::optional<std::string> connect_to;
    std::optional<std::string> ca_file;
    std::shared_ptr<const std::string> ca_pem;
    bool route_required = false;
};

std::optional<std::string> variable(const char *name) {
    if (const char *value = setting(name))
        return std::string(value);
    return std::nullopt;
}

struct in_process_settings {
    std::mutex lock;
    std::optional<settings> chosen; // set once the program took over
};

in_process_settings &in_process() {
    static in_process_settings state;
    return state;
}

settings current_settings() {
    in_process_settings &state = in_process();
    {
        const std::lock_guard guard(state.lock);
        if (state.chosen)
            return *state.chosen;
    }
    return settings{variable("FERNCOVE_CONNECT_TO"), variable("FERNCOVE_CAINFO"), nullptr, false};
}

// Runs `change` on the program's own settings, taking over from the
// environment if it has not yet.
template <typename Change> void change_in_process(Change change) {
    in_process_settings &state = in_process();
    const std::lock_guard guard(state.lock);
    if (!state.chosen)
        state.chosen = settings{std::nullopt, std::nullopt, nullptr, true};
    change(*state.chosen);
}

std::atomic<long> started{0};

CURLcode apply_ca(CURL *handle, const settings &wanted) {
    // The given authority alone: the CA folder libcurl was built with (the
    // system's) is dropped too, or its authorities would still be trusted.
    CURLcode rc = CURLE_OK;
    if (wanted.ca_pem) {
        curl_blob blob{const_cast<char *>(wanted.ca_pem->data()), wanted.ca_pem->size(),
                       CURL_BLOB_COPY};
        rc = curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
    } else if (wanted.ca_file) {
        rc = curl_easy_setopt(handle, CURLOPT_CAINFO, wanted.ca_file->c_str());
    } else {
        return CURLE_OK;
    }
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    return rc;
}

} // namespace

namespace ferncove_support::steer {

void take_over() {
    change_in_process([](settings &) {});
}
void set_route(const std::string &host_port) {
    change_in_process([&](settings &chosen) { chosen.connect_to = host_port; });
}
void clear_route() {
    change_in_process([](settings &chosen) { chosen.connect_to.reset(); });
}
void set_ca_pem(const std::string &pem) {
    auto copy = std::make_shared<const std::string>(pem);
    change_in_process([&](settings &chosen) { chosen.ca_pem = std::move(copy); });
}
long transfers_started() {
    return started;
}

} // namespace ferncove_support::steer

extern "C" __attribute__((visibility("default"))) CURLcode curl_easy_perform(CURL *handle) {
    const perform_function forward = real_perform();
    ++started;
    const settings wanted = current_settings();
    routing route_holder(handle);

    if (wanted.connect_to) {
        const auto route = route_for(*wanted.connect_to);
        if (!route) {
            // Going on would reach the real service, which the caller asked
            // not to: the transfer fails instead.
            std::fprintf(stderr, "ferncove-steer: FERNCOVE_CONNECT_TO must be HOST:PORT (a name, "
                                 "an IPv4 address or a bracketed IPv6 address, and a port from "
                                 "1 to 65535)\n");
            return CURLE_BAD_FUNCTION_ARGUMENT;
        }
        if (const CURLcode rc = route_holder.apply(*route); rc != CURLE_OK)
            return rc;
    } else if (wanted.route_required) {
        std::fprintf(stderr, "ferncove-steer: this program steers its own transfers and has set "
                             "no route: the transfer is refused\n");
        return CURLE_BAD_FUNCTION_ARGUMENT;
    }
    if (const CURLcode rc = apply_ca(handle, wanted); rc != CURLE_OK)
        return rc;
    return forward(handle);
}
