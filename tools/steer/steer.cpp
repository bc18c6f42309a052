// The steering of transfers for ferncove.net: the definitions of libcurl's
// functions that take a program's transfers ahead of libcurl's own. It is
// used two ways:
// - as libferncove-steer, loaded with LD_PRELOAD (or linked ahead of
//   libcurl), it sends a program's transfers for ferncove.net to a local
//   emulator:
//
//   FERNCOVE_CONNECT_TO=HOST:PORT  connect there instead of ferncove.net;
//                                  HOST is a name, an IPv4 address or an IPv6
//                                  address in brackets, PORT 1 to 65535, and
//                                  any other value fails every transfer for
//                                  ferncove.net
//   FERNCOVE_CAINFO=FILE           trust the CA certificates in FILE, and no
//                                  others, for ferncove.net
//
//   A variable that is unset or empty changes nothing. The variables are
//   read on every transfer, so a program may change them between calls.
// - linked into a program that sets its route itself (steer_control.hpp):
//   from then on the environment is not read, and a transfer without a
//   well-formed route fails rather than reach the real service.
//
// Only a transfer whose URL names ferncove.net is changed, whether it is
// run by curl_easy_perform or added to a multi handle; every other one
// runs exactly as its program set it. To tell them apart and to give a
// steered handle back as it was, the options that matter here are
// recorded as the program sets them (curl_easy_setopt, and the calls that
// make, copy, reset and free handles).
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
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::string_view service_host = "ferncove.net";

// libcurl's own definition of `name`, the next after this one.
void *next_definition(const char *name) {
    void *found = dlsym(RTLD_NEXT, name);
    if (found == nullptr) {
        std::fprintf(stderr, "ferncove-steer: libcurl's %s not found\n", name);
        std::abort();
    }
    return found;
}

struct libcurl_functions {
    decltype(&curl_easy_init) init;
    decltype(&curl_easy_setopt) setopt;
    decltype(&curl_easy_perform) perform;
    decltype(&curl_easy_reset) reset;
    decltype(&curl_easy_duphandle) duphandle;
    decltype(&curl_easy_cleanup) cleanup;
    decltype(&curl_multi_add_handle) multi_add;
    decltype(&curl_multi_remove_handle) multi_remove;
};

const libcurl_functions &libcurl() {
    static const libcurl_functions functions{
        reinterpret_cast<decltype(&curl_easy_init)>(next_definition("curl_easy_init")),
        reinterpret_cast<decltype(&curl_easy_setopt)>(next_definition("curl_easy_setopt")),
        reinterpret_cast<decltype(&curl_easy_perform)>(next_definition("curl_easy_perform")),
        reinterpret_cast<decltype(&curl_easy_reset)>(next_definition("curl_easy_reset")),
        reinterpret_cast<decltype(&curl_easy_duphandle)>(next_definition("curl_easy_duphandle")),
        reinterpret_cast<decltype(&curl_easy_cleanup)>(next_definition("curl_easy_cleanup")),
        reinterpret_cast<decltype(&curl_multi_add_handle)>(
            next_definition("curl_multi_add_handle")),
        reinterpret_cast<decltype(&curl_multi_remove_handle)>(
            next_definition("curl_multi_remove_handle")),
    };
    return functions;
}

struct slist_deleter {
    void operator()(curl_slist *list) const noexcept { curl_slist_free_all(list); }
};
using slist_ptr = std::unique_ptr<curl_slist, slist_deleter>;

struct url_deleter {
    void operator()(CURLU *url) const noexcept { curl_url_cleanup(url); }
};
using url_ptr = std::unique_ptr<CURLU, url_deleter>;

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

// The CURLOPT_CONNECT_TO entries that send ferncove.net, at any port and
// written with or without its trailing dot (which libcurl keeps when it
// matches an entry), to exactly "HOST:PORT" ("[::1]:PORT" for IPv6); or
// nothing for any other value. Any port, so that no URL naming the
// service reaches it.
std::optional<std::vector<std::string>> route_for(std::string_view target) {
    const size_t colon = target.rfind(':');
    if (colon == std::string_view::npos || !is_host(target.substr(0, colon)) ||
        !is_port(target.substr(colon + 1)))
        return std::nullopt;
    std::vector<std::string> entries;
    for (const char *ending : {"::", ".::"}) {
        std::string route(service_host);
        route += ending;
        route += target;
        entries.push_back(std::move(route));
    }
    return entries;
}

// What one transfer for the service is to be given: read from the
// environment, or set by the program itself.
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
    int failing_inits = 0;
    std::function<void()> before_next_transfer;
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

// What the program asked to run as its next transfer starts (once), run
// outside the lock, before the transfer is steered.
void run_before_transfer() {
    std::function<void()> action;
    {
        in_process_settings &state = in_process();
        const std::lock_guard guard(state.lock);
        action = std::move(state.before_next_transfer);
        state.before_next_transfer = nullptr;
    }
    if (action)
        action();
}

bool take_failing_init() {
    in_process_settings &state = in_process();
    const std::lock_guard guard(state.lock);
    if (state.failing_inits == 0)
        return false;
    --state.failing_inits;
    return true;
}

// A text option as the program last set it; never set, libcurl's default
// holds.
struct text_option {
    bool set = false;
    std::optional<std::string> value; // empty when set to NULL

    void record(const char *text) {
        set = true;
        value = text != nullptr ? std::optional<std::string>(text) : std::nullopt;
    }
};

// What the program set on a handle, of the options the steering reads or
// changes.
struct program_options {
    text_option url;
    CURLU *url_parts = nullptr; // CURLOPT_CURLU, which libcurl prefers to the URL
    curl_slist *connect_to = nullptr;
    text_option ca_file;
    text_option ca_folder;
    std::optional<std::string> ca_blob;
    text_option proxy;
};

// A handle as the steering knows it: the program's options, and while it is
// steered, the route list it was given.
struct handle_state {
    program_options program;
    bool steered = false;
    bool ca_changed = false;
    bool proxy_changed = false;
    slist_ptr route;
};

struct handle_table {
    std::mutex lock;
    std::unordered_map<CURL *, handle_state> handles;
};

handle_table &handles() {
    // Never destroyed: a program's static objects may still clean up
    // handles while the process ends. Room for many handles is made at
    // once, so that the table seldom grows while transfers run.
    static handle_table *const table = [] {
        auto *made = new handle_table;
        made->handles.reserve(256);
        return made;
    }();
    return *table;
}
// Made as the program starts, before any transfer.
[[maybe_unused]] const bool table_made = (handles(), true);

// libcurl's easy functions run transfers through its multi functions: on a
// thread inside curl_easy_perform those calls are libcurl's own business.
thread_local int performing = 0;

class performing_here {
  public:
    performing_here() { ++performing; }
    ~performing_here() { --performing; }
    performing_here(const performing_here &) = delete;
    performing_here &operator=(const performing_here &) = delete;
};

// The host the URL names, lower case, without a trailing dot, as libcurl
// would connect to it (international names in their ASCII form).
std::optional<std::string> host_of(CURLU *url) {
    char *host = nullptr;
    unsigned int flags = CURLU_URLDECODE;
#ifdef CURLU_PUNYCODE
    flags |= CURLU_PUNYCODE;
#endif
    if (curl_url_get(url, CURLUPART_HOST, &host, flags) != CURLUE_OK || host == nullptr)
        return std::nullopt;
    std::string text(host);
    curl_free(host);
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    std::transform(text.begin(), text.end(), text.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return text;
}

bool names_the_service(const program_options &program) {
    std::optional<std::string> host;
    if (program.url_parts != nullptr) {
        host = host_of(program.url_parts);
    } else if (program.url.value) {
        // Read as libcurl reads CURLOPT_URL: a URL without a scheme is
        // guessed at, and any scheme is taken.
        const url_ptr parsed(curl_url());
        if (parsed && curl_url_set(parsed.get(), CURLUPART_URL, program.url.value->c_str(),
                                   CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK)
            host = host_of(parsed.get());
    }
    return host == service_host;
}

CURLcode set_text(CURL *handle, CURLoption option, const char *text) {
    return libcurl().setopt(handle, option, text);
}

// The route ahead of the program's own entries, which still serve any
// other host the transfer is sent to.
slist_ptr route_list(const std::vector<std::string> &route, const curl_slist *program_entries) {
    slist_ptr list;
    const auto append = [&list](const char *entry) {
        curl_slist *longer = curl_slist_append(list.get(), entry);
        if (longer == nullptr)
            return false;
        list.release();
        list.reset(longer);
        return true;
    };
    for (const std::string &entry : route) {
        if (!append(entry.c_str()))
            return nullptr;
    }
    for (const curl_slist *entry = program_entries; entry != nullptr; entry = entry->next) {
        if (!append(entry->data))
            return nullptr;
    }
    return list;
}

CURLcode apply_ca(CURL *handle, const settings &wanted) {
    // The given authority alone: a CA blob, file or folder the program set,
    // or the one libcurl was built with (the system's), would still be
    // trusted beside it.
    CURLcode rc = CURLE_OK;
    if (wanted.ca_pem) {
        curl_blob blob{const_cast<char *>(wanted.ca_pem->data()), wanted.ca_pem->size(),
                       CURL_BLOB_COPY};
        rc = libcurl().setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
    } else {
        rc = set_text(handle, CURLOPT_CAINFO, wanted.ca_file->c_str());
        if (rc == CURLE_OK)
            rc = libcurl().setopt(handle, CURLOPT_CAINFO_BLOB, nullptr);
    }
    if (rc == CURLE_OK)
        rc = set_text(handle, CURLOPT_CAPATH, nullptr);
    return rc;
}

// libcurl's built-in value of a CA option: a text option never set by the
// program is given back as that.
const char *built_in(CURL *handle, CURLINFO info) {
    char *value = nullptr;
    if (curl_easy_getinfo(handle, info, &value) != CURLE_OK)
        return nullptr;
    return value;
}

// Without `default_of`, libcurl's default is null.
void restore_text(CURL *handle, CURLoption option, const text_option &program,
                  std::optional<CURLINFO> default_of) {
    if (program.set)
        set_text(handle, option, program.value ? program.value->c_str() : nullptr);
    else
        set_text(handle, option, default_of ? built_in(handle, *default_of) : nullptr);
}

// Gives the handle back its program's options. Once the route list is
// detached, the handle no longer points at it, and it is freed.
void restore(CURL *handle, handle_state &state) {
    if (!state.steered)
        return;
    const program_options &program = state.program;
    libcurl().setopt(handle, CURLOPT_CONNECT_TO, program.connect_to);
    state.route.reset();
    if (state.proxy_changed)
        restore_text(handle, CURLOPT_PROXY, program.proxy, std::nullopt);
    if (state.ca_changed) {
        restore_text(handle, CURLOPT_CAINFO, program.ca_file, CURLINFO_CAINFO);
        restore_text(handle, CURLOPT_CAPATH, program.ca_folder, CURLINFO_CAPATH);
        if (program.ca_blob) {
            curl_blob blob{const_cast<char *>(program.ca_blob->data()), program.ca_blob->size(),
                           CURL_BLOB_COPY};
            libcurl().setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
        } else {
            libcurl().setopt(handle, CURLOPT_CAINFO_BLOB, nullptr);
        }
    }
    state.steered = false;
    state.ca_changed = false;
    state.proxy_changed = false;
}

// Why a transfer is refused, or nothing when it may go on.
std::optional<const char *> refusal(const settings &wanted, bool for_the_service) {
    if (for_the_service && wanted.connect_to && !route_for(*wanted.connect_to))
        // Going on would reach the real service, which the caller asked
        // not to.
        return "FERNCOVE_CONNECT_TO must be HOST:PORT (a name, an IPv4 address or a "
               "bracketed IPv6 address, and a port from 1 to 65535)";
    if (wanted.route_required && !wanted.connect_to)
        return "this program steers its own transfers and has set no route: the transfer is "
               "refused";
    return std::nullopt;
}

// Steers the handle when its URL names the service; any other transfer is
// left exactly as it is. A handle still steered from an earlier transfer
// (one a multi handle dropped without removing it) is given back first.
CURLcode steer(CURL *handle, handle_state &state) {
    restore(handle, state);
    const settings wanted = current_settings();
    const bool for_the_service = names_the_service(state.program);
    if (const auto reason = refusal(wanted, for_the_service)) {
        std::fprintf(stderr, "ferncove-steer: %s\n", *reason);
        return CURLE_BAD_FUNCTION_ARGUMENT;
    }
    if (!for_the_service)
        return CURLE_OK;
    state.steered = true;
    CURLcode rc = CURLE_OK;
    if (wanted.connect_to) {
        state.route = route_list(*route_for(*wanted.connect_to), state.program.connect_to);
        rc = state.route ? libcurl().setopt(handle, CURLOPT_CONNECT_TO, state.route.get())
                         : CURLE_OUT_OF_MEMORY;
        // Straight to the route: through a proxy (the program's own, or
        // one named by https_proxy and the like) the transfer would leave
        // this machine, and the route's loopback address would be the
        // proxy's.
        if (rc == CURLE_OK) {
            state.proxy_changed = true;
            rc = set_text(handle, CURLOPT_PROXY, "");
        }
    }
    if (rc == CURLE_OK && (wanted.ca_pem || wanted.ca_file)) {
        state.ca_changed = true;
        rc = apply_ca(handle, wanted);
    }
    if (rc != CURLE_OK)
        restore(handle, state);
    return rc;
}

// Runs `use` on the handle's state, under the table's lock; the state is
// made for a handle not seen before, which may throw std::bad_alloc.
template <typename Use> auto with_state(CURL *handle, Use use) {
    handle_table &table = handles();
    const std::lock_guard guard(table.lock);
    return use(table.handles[handle]);
}

// Gives the handle back its program's options, if it is steered.
void restore_known(CURL *handle) noexcept {
    handle_table &table = handles();
    const std::lock_guard guard(table.lock);
    if (const auto found = table.handles.find(handle); found != table.handles.end())
        restore(handle, found->second);
}

void forget(CURL *handle) noexcept {
    handle_table &table = handles();
    const std::lock_guard guard(table.lock);
    table.handles.erase(handle);
}

void record(program_options &program, CURLoption option, const void *value) {
    switch (option) {
    case CURLOPT_URL:
        program.url.record(static_cast<const char *>(value));
        break;
    case CURLOPT_CURLU:
        program.url_parts = static_cast<CURLU *>(const_cast<void *>(value));
        break;
    case CURLOPT_CONNECT_TO:
        program.connect_to = static_cast<curl_slist *>(const_cast<void *>(value));
        break;
    case CURLOPT_CAINFO:
        program.ca_file.record(static_cast<const char *>(value));
        break;
    case CURLOPT_CAPATH:
        program.ca_folder.record(static_cast<const char *>(value));
        break;
    case CURLOPT_PROXY:
        program.proxy.record(static_cast<const char *>(value));
        break;
    case CURLOPT_CAINFO_BLOB: {
        const auto *blob = static_cast<const curl_blob *>(value);
        if (blob != nullptr && blob->data != nullptr)
            program.ca_blob.emplace(static_cast<const char *>(blob->data), blob->len);
        else
            program.ca_blob.reset();
        break;
    }
    default:
        break;
    }
}

bool is_recorded(CURLoption option) {
    switch (option) {
    case CURLOPT_URL:
    case CURLOPT_CURLU:
    case CURLOPT_CONNECT_TO:
    case CURLOPT_CAINFO:
    case CURLOPT_CAPATH:
    case CURLOPT_CAINFO_BLOB:
    case CURLOPT_PROXY:
        return true;
    default:
        return false;
    }
}

// Sets an option the steering records. Everything that can fail for want
// of memory is done first, so that libcurl's handle and the record never
// disagree: without its record, a transfer for the service could go out
// unsteered.
CURLcode set_recorded(CURL *handle, CURLoption option, void *value) noexcept {
    try {
        return with_state(handle, [&](handle_state &state) {
            program_options updated = state.program;
            record(updated, option, value);
            const CURLcode rc = libcurl().setopt(handle, option, value);
            if (rc == CURLE_OK)
                state.program = std::move(updated);
            return rc;
        });
    } catch (const std::exception &) {
        return CURLE_OUT_OF_MEMORY;
    }
}

// Steers the handle for a transfer about to start; a handle the steering
// cannot keep a record of fails rather than go out unsteered.
CURLcode steer_known(CURL *handle) noexcept {
    try {
        return with_state(handle, [&](handle_state &state) { return steer(handle, state); });
    } catch (const std::exception &) {
        return CURLE_OUT_OF_MEMORY;
    }
}

using any_function = void (*)();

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
void fail_handle_creation(int count) {
    in_process_settings &state = in_process();
    const std::lock_guard guard(state.lock);
    state.failing_inits = count;
}
void before_next_transfer(std::function<void()> action) {
    in_process_settings &state = in_process();
    const std::lock_guard guard(state.lock);
    state.before_next_transfer = std::move(action);
}

} // namespace ferncove_support::steer

#define STEER_EXPORT extern "C" __attribute__((visibility("default")))

STEER_EXPORT CURLcode curl_easy_perform(CURL *handle) {
    const performing_here inside;
    ++started;
    run_before_transfer();
    if (const CURLcode rc = steer_known(handle); rc != CURLE_OK)
        return rc;
    const CURLcode rc = libcurl().perform(handle);
    restore_known(handle);
    return rc;
}

// This definition of curl_easy_perform, under a name that no other can
// take: comparing it with what the dynamic linker gives out tells whether
// the steering is the one in force.
extern "C" CURLcode ferncove_steer_own_perform(CURL *handle)
    __attribute__((alias("curl_easy_perform"), visibility("hidden")));

// Nonzero when this steering takes the process's transfers: a program that
// finds this symbol (dlsym) and gets nonzero knows its transfers for the
// service are steered.
STEER_EXPORT int ferncove_steer_in_force(void) {
    return dlsym(RTLD_DEFAULT, "curl_easy_perform") ==
           reinterpret_cast<void *>(&ferncove_steer_own_perform);
}

STEER_EXPORT CURLcode curl_easy_setopt(CURL *handle, CURLoption option, ...) {
    va_list arguments;
    va_start(arguments, option);
    // The argument's type follows from the option's number, as in libcurl.
    CURLcode rc = CURLE_OK;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        rc = libcurl().setopt(handle, option, va_arg(arguments, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT || option >= CURLOPTTYPE_BLOB) {
        void *value = va_arg(arguments, void *);
        rc = is_recorded(option) ? set_recorded(handle, option, value)
                                 : libcurl().setopt(handle, option, value);
    } else if (option < CURLOPTTYPE_OFF_T) {
        rc = libcurl().setopt(handle, option, va_arg(arguments, any_function));
    } else {
        rc = libcurl().setopt(handle, option, va_arg(arguments, curl_off_t));
    }
    va_end(arguments);
    return rc;
}

STEER_EXPORT CURL *curl_easy_init(void) {
    if (take_failing_init())
        return nullptr;
    CURL *handle = libcurl().init();
    // A handle libcurl freed by itself may have had this address.
    if (handle != nullptr)
        forget(handle);
    return handle;
}

STEER_EXPORT void curl_easy_reset(CURL *handle) {
    libcurl().reset(handle);
    forget(handle);
}

// The copy gets the original's record. Were the original steered, the copy
// would point at the route list freed with the original's transfer: it is
// given back its program's options too. A copy that cannot be recorded is
// not made.
STEER_EXPORT CURL *curl_easy_duphandle(CURL *handle) {
    CURL *copy = libcurl().duphandle(handle);
    if (copy == nullptr)
        return nullptr;
    try {
        handle_table &table = handles();
        const std::lock_guard guard(table.lock);
        handle_state duplicate;
        const handle_state &original = table.handles[handle];
        duplicate.program = original.program;
        duplicate.steered = original.steered;
        duplicate.ca_changed = original.ca_changed;
        duplicate.proxy_changed = original.proxy_changed;
        restore(copy, table.handles[copy] = std::move(duplicate));
        return copy;
    } catch (const std::exception &) {
        libcurl().cleanup(copy);
        forget(copy);
        return nullptr;
    }
}

STEER_EXPORT void curl_easy_cleanup(CURL *handle) {
    libcurl().cleanup(handle);
    forget(handle);
}

STEER_EXPORT CURLMcode curl_multi_add_handle(CURLM *multi, CURL *handle) {
    if (performing > 0)
        return libcurl().multi_add(multi, handle);
    handle_table &table = handles();
    bool already_steered = false;
    {
        const std::lock_guard guard(table.lock);
        const auto found = table.handles.find(handle);
        already_steered = found != table.handles.end() && found->second.steered;
    }
    // A handle added twice is refused by libcurl, and keeps its steering.
    if (already_steered)
        return libcurl().multi_add(multi, handle);
    ++started;
    run_before_transfer();
    if (const CURLcode rc = steer_known(handle); rc != CURLE_OK)
        return rc == CURLE_OUT_OF_MEMORY ? CURLM_OUT_OF_MEMORY : CURLM_BAD_FUNCTION_ARGUMENT;
    const CURLMcode rc = libcurl().multi_add(multi, handle);
    if (rc != CURLM_OK)
        restore_known(handle);
    return rc;
}

STEER_EXPORT CURLMcode curl_multi_remove_handle(CURLM *multi, CURL *handle) {
    const CURLMcode rc = libcurl().multi_remove(multi, handle);
    if (performing == 0 && rc == CURLM_OK)
        restore_known(handle);
    return rc;
}
