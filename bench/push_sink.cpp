// The floor under the push benchmark: a TLS server on 127.0.0.1 that does
// the least a server can do for push's requests. It reads each request head
// and body and throws the body away, answers an upload with success, a
// listing with an empty site, and keeps the connection for the next
// request unless the client asked to close it. Its certificate, for ferncove.net, is
// issued by a CA made at start and written to a file, so that clients check
// it as they would the service's.
//
//   ferncove_push_sink DIR [--record PLAN]
//
// Writes DIR/ca.pem, then prints "listening 127.0.0.1:PORT ca=DIR/ca.pem".
// With --record, each upload's parts (field name, file name, size) are
// written to PLAN as one line [N, [[name, file name, size], ...], LENGTH],
// N numbering the requests in the order their heads arrived (the lines are
// written as the requests end) and LENGTH the body's: the batches the
// client sent, for ferncove_push_client to send again.
// Recording keeps each body in memory to read its parts; without it the
// body is dropped as it arrives. As each connection ends it prints
// "connection group=NAME resumed=0|1": the key exchange group agreed on and
// whether the TLS session was resumed. Runs until killed.
#include "certs.hpp"

#include <jansson.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

struct ssl_ctx_deleter {
    void operator()(SSL_CTX *ctx) const noexcept { SSL_CTX_free(ctx); }
};
struct ssl_deleter {
    void operator()(SSL *ssl) const noexcept { SSL_free(ssl); }
};
using ssl_ctx_ptr = std::unique_ptr<SSL_CTX, ssl_ctx_deleter>;
using ssl_ptr = std::unique_ptr<SSL, ssl_deleter>;

std::mutex plan_mutex;
std::mutex print_mutex;
std::FILE *plan = nullptr;
std::atomic<json_int_t> uploads_seen{0};

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "ferncove_push_sink: %s\n", what.c_str());
    std::exit(1);
}

bool write_all(SSL *ssl, std::string_view text) {
    while (!text.empty()) {
        const int n = SSL_write(ssl, text.data(), static_cast<int>(text.size()));
        if (n <= 0)
            return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// The value of a header in a request head, names compared without case.
std::optional<std::string> header(std::string_view head, std::string_view name) {
    size_t line = head.find("\r\n");
    while (line != std::string_view::npos && line + 2 < head.size()) {
        const size_t start = line + 2;
        const size_t end = head.find("\r\n", start);
        const std::string_view text = head.substr(start, end - start);
        const size_t colon = text.find(':');
        if (colon == name.size() && strncasecmp(text.data(), name.data(), name.size()) == 0) {
            std::string_view value = text.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.remove_prefix(1);
            return std::string(value);
        }
        line = end;
    }
    return std::nullopt;
}

// The value of `key="..."` in a part's head.
std::string quoted(std::string_view head, std::string_view key) {
    const std::string wanted = std::string(key) + "=\"";
    const size_t at = head.find(wanted);
    if (at == std::string_view::npos)
        return {};
    const size_t start = at + wanted.size();
    return std::string(head.substr(start, head.find('"', start) - start));
}

// The request's number and each part of its multipart body as [name, file
// name, size], one JSON line.
void record_parts(json_int_t number, std::string_view type, std::string_view body) {
    const auto length = static_cast<json_int_t>(body.size());
    const size_t at = type.find("boundary=");
    if (at == std::string_view::npos)
        return;
    const std::string delimiter = "--" + std::string(type.substr(at + 9));
    json_t *parts = json_array();
    size_t cursor = body.find(delimiter);
    while (cursor != std::string_view::npos) {
        const size_t head_start = cursor + delimiter.size() + 2;
        if (head_start > body.size() || body.substr(cursor + delimiter.size(), 2) == "--")
            break;
        const size_t head_end = body.find("\r\n\r\n", head_start);
        if (head_end == std::string_view::npos)
            break;
        const std::string_view head = body.substr(head_start, head_end - head_start);
        const size_t next = body.find("\r\n" + delimiter, head_end + 4);
        if (next == std::string_view::npos)
            break;
        json_array_append_new(parts, json_pack("[ssI]", quoted(head, "name").c_str(),
                                               quoted(head, "filename").c_str(),
                                               static_cast<json_int_t>(next - head_end - 4)));
        cursor = next + 2;
    }
    json_t *entry = json_pack("[IoI]", number, parts, length);
    char *line = json_dumps(entry, JSON_COMPACT);
    json_decref(entry);
    const std::lock_guard lock(plan_mutex);
    std::fprintf(plan, "%s\n", line);
    std::fflush(plan);
    std::free(line);
}

// The name of the key exchange group the handshake agreed on.
std::string group_name(SSL *ssl) {
    const int group = static_cast<int>(SSL_get_negotiated_group(ssl));
    const char *name = group == 0 ? nullptr : SSL_group_to_name(ssl, group);
    return name ? name : "unknown";
}

// One request on the connection, read and answered; false when the
// connection is to end (closed, cut off, or asked to close).
bool serve_one(SSL *ssl, std::string &pending) {
    char buffer[1 << 16];
    size_t end = pending.find("\r\n\r\n");
    while (end == std::string::npos) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        pending.append(buffer, static_cast<size_t>(n));
        end = pending.find("\r\n\r\n");
    }
    const std::string head = pending.substr(0, end + 2);
    std::string body = pending.substr(end + 4);
    pending.clear();
    const auto length = header(head, "Content-Length");
    const uint64_t declared = length ? std::strtoull(length->c_str(), nullptr, 10) : 0;
    if (body.size() > declared) { // the start of the next request
        pending = body.substr(declared);
        body.resize(declared);
    }
    uint64_t left = declared - body.size();
    const bool keep = plan != nullptr && head.rfind("POST /api/upload", 0) == 0;
    if (!keep)
        body.clear();
    const json_int_t number = keep ? uploads_seen++ : 0;
    const auto expect = header(head, "Expect");
    if (expect && strcasecmp(expect->c_str(), "100-continue") == 0 &&
        !write_all(ssl, "HTTP/1.1 100 Continue\r\n\r\n"))
        return false;
    while (left > 0) {
        const int n =
            SSL_read(ssl, buffer, static_cast<int>(left < sizeof buffer ? left : sizeof buffer));
        if (n <= 0)
            return false;
        if (keep)
            body.append(buffer, static_cast<size_t>(n));
        left -= static_cast<uint64_t>(n);
    }
    if (keep)
        record_parts(number, header(head, "Content-Type").value_or(""), body);
    const auto connection = header(head, "Connection");
    const bool close = connection && strcasecmp(connection->c_str(), "close") == 0;
    const std::string_view answer =
        head.rfind("GET /api/list", 0) == 0
            ? R"({"result":"success","files":[]})"
            : R"({"result":"success","message":"your file(s) have been successfully uploaded"})";
    const std::string text = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" +
                             std::string(close ? "Connection: close\r\n" : "") +
                             "Content-Length: " + std::to_string(answer.size()) + "\r\n\r\n" +
                             std::string(answer);
    return write_all(ssl, text) && !close;
}

void serve(SSL_CTX *ctx, int fd) {
    ssl_ptr ssl(SSL_new(ctx));
    SSL_set_fd(ssl.get(), fd);
    if (SSL_accept(ssl.get()) == 1) {
        const std::string group = group_name(ssl.get());
        std::string pending;
        int requests = 0;
        while (serve_one(ssl.get(), pending))
            ++requests;
        SSL_shutdown(ssl.get());
        const std::lock_guard lock(print_mutex);
        std::printf("connection group=%s resumed=%d\n", group.c_str(),
                    SSL_session_reused(ssl.get()));
        std::fflush(stdout);
    }
    ssl.reset();
    close(fd);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2 && !(argc == 4 && std::strcmp(argv[2], "--record") == 0))
        fail("usage: ferncove_push_sink DIR [--record PLAN]");
    const std::string dir = argv[1];
    if (argc == 4 && (plan = std::fopen(argv[3], "w")) == nullptr)
        fail(std::string("cannot write ") + argv[3]);

    const ferncove_support::certificate_authority ca("ferncove push sink CA");
    const auto leaf = ca.issue({"ferncove.net", {"ferncove.net"}});
    const std::string ca_file = dir + "/ca.pem";
    std::ofstream(ca_file) << ca.cert_pem();

    ssl_ctx_ptr ctx(SSL_CTX_new(TLS_server_method()));
    const auto cert = ferncove_support::parse_cert(leaf.cert_pem);
    const auto key = ferncove_support::parse_key(leaf.key_pem);
    if (!ctx || SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1)
        fail("the TLS context could not be set up");

    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
        listen(listener, 1024) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) != 0)
        fail(std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno));
    std::printf("listening 127.0.0.1:%d ca=%s\n", ntohs(address.sin_port), ca_file.c_str());
    std::fflush(stdout);
    for (;;) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0)
            continue;
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::thread(serve, ctx.get(), fd).detach();
    }
}
