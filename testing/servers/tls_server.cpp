#include "tls_server.hpp"

#include "certs.hpp"
#include "form.hpp"
#include "steering.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <stdexcept>

namespace ferncove_test {
namespace {

using ferncove_support::certificate_authority;
using ferncove_support::form_field;
using ferncove_support::form_fields;
using ferncove_support::make_self_signed;
using ferncove_support::parse_cert;
using ferncove_support::parse_key;
using ferncove_support::pem_pair;
using ferncove_support::pkey_ptr;
using ferncove_support::x509_ptr;

constexpr long day = 86400;

pem_pair identity_pems(server_identity identity) {
    const std::vector<std::string> service_host{"ferncove.net"};
    switch (identity) {
    case server_identity::trusted:
    case server_identity::tls1_0_only:
        return trusted_ca().issue({"ferncove.net", service_host});
    case server_identity::unknown_ca:
        return certificate_authority("unknown CA").issue({"ferncove.net", service_host});
    case server_identity::wrong_host:
        return trusted_ca().issue({"other.example", {"other.example"}});
    case server_identity::expired:
        return trusted_ca().issue({"ferncove.net", service_host, -2 * day, -day});
    case server_identity::not_yet_valid:
        return trusted_ca().issue({"ferncove.net", service_host, day, 2 * day});
    case server_identity::self_signed:
        return make_self_signed({"ferncove.net", service_host});
    }
    throw std::logic_error("unknown server identity");
}

std::unique_ptr<httplib::SSLServer> make_server(server_identity identity) {
    const pem_pair pems = identity_pems(identity);
    return std::make_unique<httplib::SSLServer>([pems, identity](SSL_CTX &ctx) {
        const x509_ptr cert = parse_cert(pems.cert_pem);
        const pkey_ptr key = parse_key(pems.key_pem);
        if (identity == server_identity::tls1_0_only) {
            // TLS 1.0 needs the legacy security level to be offered at all.
            SSL_CTX_set_security_level(&ctx, 0);
            SSL_CTX_set_min_proto_version(&ctx, TLS1_VERSION);
            SSL_CTX_set_max_proto_version(&ctx, TLS1_VERSION);
        }
        return SSL_CTX_use_certificate(&ctx, cert.get()) == 1 &&
               SSL_CTX_use_PrivateKey(&ctx, key.get()) == 1;
    });
}

recorded_request record(const httplib::Request &request) {
    recorded_request seen;
    seen.method = request.method;
    seen.target = request.target;
    seen.path = request.path;
    seen.headers = request.headers;
    seen.query = request.params;
    seen.client_port = request.remote_port;
    if (request.ssl != nullptr) {
        // OpenSSL's getters take the connection as changeable; they only read.
        SSL *ssl = const_cast<SSL *>(request.ssl);
        const int id = static_cast<int>(SSL_get_negotiated_group(ssl));
        if (const char *group = SSL_group_to_name(ssl, id))
            seen.tls_group = group;
        seen.tls_resumed = SSL_session_reused(ssl) == 1;
    }
    return seen;
}

void read_body(recorded_request &seen, const httplib::Request &request,
               const httplib::ContentReader &reader) {
    if (request.is_multipart_form_data()) {
        seen.multipart = true;
        seen.whole = reader(
            [&](const httplib::MultipartFormData &header) {
                seen.parts.push_back({header.name, header.filename, header.content_type, {}});
                return true;
            },
            [&](const char *data, size_t length) {
                seen.parts.back().content.append(data, length);
                return true;
            });
        return;
    }
    seen.whole = reader([&](const char *data, size_t length) {
        seen.body.append(data, length);
        return true;
    });
    if (request.get_header_value("Content-Type") == "application/x-www-form-urlencoded") {
        // Decoded strictly, field by field, so that the fields keep the
        // body's order (the server's Params map sorts them by name) and a
        // badly encoded byte shows as no fields at all.
        seen.form = form_fields(seen.body).value_or(std::vector<form_field>{});
    }
}

void send(const scripted_reply &reply, httplib::Response &response) {
    response.status = reply.status;
    for (const auto &[name, value] : reply.headers)
        response.set_header(name, value);
    if (reply.chunk_size == 0) {
        response.set_content(reply.body, reply.content_type.c_str());
        return;
    }
    const auto body = std::make_shared<std::string>(reply.body);
    const size_t chunk = reply.chunk_size;
    response.set_chunked_content_provider(
        reply.content_type, [body, chunk](size_t offset, httplib::DataSink &sink) {
            if (offset < body->size())
                sink.write(body->data() + offset, std::min(chunk, body->size() - offset));
            if (offset + chunk >= body->size())
                sink.done();
            return true;
        });
}

} // namespace

std::string recorded_request::header(const std::string &name) const {
    auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
}

size_t recorded_request::header_count(const std::string &name) const {
    return headers.count(name);
}

tls_server::tls_server(server_identity identity, bool steer) : server_(make_server(identity)) {
    if (!server_->is_valid())
        throw std::runtime_error("test server: TLS set-up failed");
    const auto reply_with_body =
        [this](const httplib::Request &request, httplib::Response &response,
               const httplib::ContentReader &reader) { handle(request, response, &reader); };
    const auto reply_without_body = [this](const httplib::Request &request,
                                           httplib::Response &response) {
        handle(request, response, nullptr);
    };
    // Small answers must not wait for delayed acknowledgements.
    server_->set_tcp_nodelay(true);
    server_->Get(".*", reply_without_body);
    server_->Post(".*", reply_with_body);
    server_->Put(".*", reply_with_body);
    server_->Delete(".*", reply_with_body);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
        throw std::runtime_error("test server: cannot bind to 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (steer)
        steering::route_to(port_);
}

tls_server::~tls_server() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopping_cv_.notify_all();
    server_->stop();
    thread_.join();
}

void tls_server::disable_session_tickets() {
    SSL_CTX_set_num_tickets(server_->ssl_context(), 0);
}

void tls_server::one_request_per_connection() {
    server_->set_keep_alive_max_count(1);
}

void tls_server::keep_idle_connections() {
    server_->set_keep_alive_timeout(60);
    server_->set_keep_alive_max_count(1000000);
}

void tls_server::reply(scripted_reply reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
}

void tls_server::reply(int status, std::string body) {
    scripted_reply scripted;
    scripted.status = status;
    scripted.body = std::move(body);
    reply(std::move(scripted));
}

void tls_server::reply_by(reply_rule rule) {
    std::lock_guard lock(mutex_);
    rule_ = std::move(rule);
}

std::vector<recorded_request> tls_server::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

recorded_request tls_server::only_request() const {
    const auto seen = requests();
    EXPECT_EQ(seen.size(), 1u) << "requests received";
    return seen.empty() ? recorded_request{} : seen.front();
}

void tls_server::stall(std::chrono::milliseconds how_long) {
    std::unique_lock lock(mutex_);
    stopping_cv_.wait_for(lock, how_long, [this] { return stopping_; });
}

void tls_server::handle(const httplib::Request &request, httplib::Response &response,
                        const httplib::ContentReader *reader) {
    recorded_request seen = record(request);
    if (reader != nullptr)
        read_body(seen, request, *reader);
    scripted_reply reply;
    reply_rule rule;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(seen);
        reply = reply_;
        rule = rule_;
    }
    if (rule) {
        if (std::optional<scripted_reply> judged = rule(seen))
            reply = std::move(*judged);
    }
    if (reply.stall.count() > 0)
        stall(reply.stall);
    send(reply, response);
}

} // namespace ferncove_test
