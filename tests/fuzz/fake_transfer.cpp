/*
 * Stands between the library and libcurl's easy interface: options are recorded and passed on, a
 * perform is played from memory, and the response code comes from the script. A target sets the
 * answer with script, clears old traces with forget_request, calls the library and then reads
 * seen. Setting options stores the write callback, its data and the body pointer, which the later
 * perform uses. All of this is file-level state shared by every handle, so it describes one
 * transfer at a time.
 */
#include "fake_transfer.hpp"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace ferncove_fuzz {
namespace {

// A perform reads the answer without using it up, so one script call serves several transfers.
scripted_answer answer_;
seen_request seen_;
curl_write_callback write_function = nullptr;
void *write_data = nullptr;

// RTLD_NEXT looks past this binary to the next definition of the name, which is libcurl's. An
// ordinary lookup would find the replacement below and call it without end.
template <typename Function> Function real(const char *name) {
    void *symbol = dlsym(RTLD_NEXT, name);
    if (symbol == nullptr) {
        std::fprintf(stderr, "fake transfer: libcurl's %s not found\n", name);
        std::abort();
    }
    return reinterpret_cast<Function>(symbol);
}

void keep_pointer_option(CURLoption option, void *value) {
    switch (option) {
    case CURLOPT_URL:
        seen_.has_url = value != nullptr;
        seen_.url = value ? static_cast<const char *>(value) : "";
        break;
    case CURLOPT_POSTFIELDS:
        // Read at perform time: the library promises the body outlives it.
        seen_.has_post_fields = value != nullptr;
        break;
    case CURLOPT_HTTPHEADER:
        // A new list replaces the old one, and a null list leaves none. The lines are copied
        // because the caller frees its list after the transfer, while the target reads them later.
        seen_.headers.clear();
        for (auto *item = static_cast<curl_slist *>(value); item; item = item->next)
            seen_.headers.emplace_back(item->data);
        break;
    case CURLOPT_WRITEDATA:
        write_data = value;
        break;
    default:
        break;
    }
}

const void *post_fields_pointer = nullptr;

} // namespace

void script(scripted_answer answer) {
    answer_ = std::move(answer);
}
const seen_request &seen() {
    return seen_;
}
// The scripted answer is kept. The stored pointers must go, since they refer to memory of the
// previous library call, and the body size returns to -1, meaning not set.
void forget_request() {
    seen_ = {};
    write_function = nullptr;
    write_data = nullptr;
    post_fields_pointer = nullptr;
}

} // namespace ferncove_fuzz

using namespace ferncove_fuzz;

// libcurl's prototypes put an enum before the "...": an enum of int's range
// is passed unchanged, so va_start on it is sound here.
#pragma clang diagnostic ignored "-Wvarargs"

extern "C" CURLcode curl_easy_setopt(CURL *handle, CURLoption option, ...) {
    using long_setter = CURLcode (*)(CURL *, CURLoption, long);
    using pointer_setter = CURLcode (*)(CURL *, CURLoption, void *);
    using offset_setter = CURLcode (*)(CURL *, CURLoption, curl_off_t);
    static const auto forward_long = real<long_setter>("curl_easy_setopt");
    static const auto forward_pointer = reinterpret_cast<pointer_setter>(forward_long);
    static const auto forward_offset = reinterpret_cast<offset_setter>(forward_long);

    va_list args;
    va_start(args, option);
    CURLcode rc = CURLE_OK;
    // libcurl numbers its options by argument type in steps of 10000, so the ascending tests pick
    // the type to read: CURLOPT_URL is 10002, an object pointer. Reading a variadic argument as
    // the wrong type would be undefined.
    const int type = static_cast<int>(option);
    if (type < CURLOPTTYPE_OBJECTPOINT) {
        rc = forward_long(handle, option, va_arg(args, long));
    } else if (type < CURLOPTTYPE_FUNCTIONPOINT) {
        void *value = va_arg(args, void *);
        keep_pointer_option(option, value);
        if (option == CURLOPT_POSTFIELDS)
            post_fields_pointer = value;
        rc = forward_pointer(handle, option, value);
    } else if (type < CURLOPTTYPE_OFF_T) {
        using any_function = void (*)();
        auto function = va_arg(args, any_function);
        if (option == CURLOPT_WRITEFUNCTION)
            write_function = reinterpret_cast<curl_write_callback>(function);
        rc = forward_pointer(handle, option, reinterpret_cast<void *>(function));
    } else if (type < CURLOPTTYPE_BLOB) {
        const curl_off_t value = va_arg(args, curl_off_t);
        if (option == CURLOPT_POSTFIELDSIZE_LARGE)
            seen_.post_field_size = static_cast<long long>(value);
        rc = forward_offset(handle, option, value);
    } else {
        rc = forward_pointer(handle, option, va_arg(args, void *));
    }
    va_end(args);
    return rc;
}

extern "C" CURLcode curl_easy_perform(CURL *) {
    // Counted before anything can fail, so a perform that ends in an error is still seen.
    ++seen_.performs;
    if (post_fields_pointer != nullptr) {
        const auto *body = static_cast<const char *>(post_fields_pointer);
        // A set size takes exactly that many bytes, zeros included; with -1 the body is read up to
        // its first zero byte, as libcurl does.
        seen_.post_fields = seen_.post_field_size >= 0
                                ? std::string(body, static_cast<size_t>(seen_.post_field_size))
                                : std::string(body);
    }
    if (write_function == nullptr)
        return CURLE_FAILED_INIT;
    size_t offset = 0;
    size_t turn = 0;
    std::string &body = answer_.body;
    while (offset < body.size()) {
        // A 10-byte body with chunks 3 and 5 goes out as 3, 5 and 2. The lower bound of 1 keeps
        // the loop moving if a length of 0 was scripted, and an empty body never calls the
        // callback.
        size_t length = body.size() - offset;
        if (!answer_.chunks.empty())
            length = std::min(length,
                              std::max<size_t>(1, answer_.chunks[turn++ % answer_.chunks.size()]));
        // libcurl hands the callback a writable buffer of its own.
        std::string chunk = body.substr(offset, length);
        // Taking fewer bytes than offered aborts the transfer, as in libcurl, and the scripted
        // result is then not reported.
        if (write_function(chunk.data(), 1, length, write_data) != length)
            return CURLE_WRITE_ERROR;
        offset += length;
    }
    // A scripted failure comes only after the whole body was delivered, so the library holds a
    // complete answer it must still discard.
    return answer_.result;
}

extern "C" CURLcode curl_easy_getinfo(CURL *handle, CURLINFO info, ...) {
    using getter = CURLcode (*)(CURL *, CURLINFO, void *);
    static const auto forward = real<getter>("curl_easy_getinfo");
    va_list args;
    va_start(args, info);
    void *out = va_arg(args, void *);
    va_end(args);
    if (info == CURLINFO_RESPONSE_CODE) {
        *static_cast<long *>(out) = answer_.status;
        return CURLE_OK;
    }
    return forward(handle, info, out);
}
