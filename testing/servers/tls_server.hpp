// A local HTTPS server for the tests: it listens on 127.0.0.1 at a free
// port, records every request and answers as the test scripts it.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ferncove_test {

// Which certificate the server presents, and how it speaks TLS.
enum class server_identity {
    trusted,       // issued for ferncove.net by the CA the tests trust
    unknown_ca,    // for ferncove.net, by a CA nobody trusts
    wrong_host,    // by the trusted CA, for another host name
    expired,       // by the trusted CA, valid until yesterday
    not_yet_valid, // by the trusted CA, valid from tomorrow
    self_signed,   // for ferncove.net, signed by its own key
    tls1_0_only,   // trusted certificate, but TLS 1.0 and nothing newer
};

struct multipart_part {
    std::string name;
    std::string filename;
    std::string content_type;
    std::string content;
};

struct recorded_request {
    std::string method;
    std::string target; // as sent: path and raw query
    std::string path;   // decoded path
    httplib::Headers headers;
    httplib::Params query;                                 // the query, decoded by the server
    std::string body;                                      // raw body (empty for multipart forms)
    std::vector<std::pair<std::string, std::string>> form; // decoded form fields, in order
    std::vector<multipart_part> parts;                     // multipart parts, in order
    bool multipart = false;
    // The body arrived whole; false for one cut short (its client gone),
    // which a service would store nothing of.
    bool whole = true;
    // The TLS group the key exchange used, as OpenSSL names it ("x25519",
    // "secp384r1"); empty when it cannot tell.
    std::string tls_group;
    // The client's port: requests with the same one came over one
    // connection.
    int client_port = 0;
    // The TLS handshake resumed a session agreed on before.
    bool tls_resumed = false;

    std::string header(const std::string &name) const;
    size_t header_count(const std::string &name) const;
};

struct scripted_reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    size_t chunk_size = 0;             // above 0: sent chunked in pieces of this size
    std::chrono::milliseconds stall{}; // wait this long before answering
    httplib::Headers headers;          // extra response headers
};

class tls_server {
  public:
    // Starts listening and, unless told otherwise, steers the library's
    // transfers to this server.
    explicit tls_server(server_identity identity = server_identity::trusted, bool steer = true);
    ~tls_server();
    tls_server(const tls_server &) = delete;
    tls_server &operator=(const tls_server &) = delete;

    int port() const { return port_; }
    // TLS 1.3 session tickets arrive whenever the server sends them, before
    // or after the answer; without them a transfer does the same work on
    // every run.
    void disable_session_tickets();
    // Closes each connection after its first answer ("Connection: close"),
    // as a service that keeps none alive; by default the server keeps them.
    void one_request_per_connection();
    // Keeps an idle connection open for a minute and for any number of
    // requests (by default 5 s and 5 requests), so that a test's client
    // finds it open however slowly it runs. The client must close its
    // connections before the server is stopped, which otherwise waits.
    void keep_idle_connections();
    void reply(scripted_reply reply);
    void reply(int status, std::string body);
    // Answers each request as `rule` gives from what it holds, or with the
    // scripted reply when it gives none: a service that judges what it is
    // sent (one that refuses a file by its name), or one with a state of its
    // own. Called from the server's threads, outside the server's lock;
    // none: every request gets the scripted reply.
    using reply_rule = std::function<std::optional<scripted_reply>(const recorded_request &)>;
    void reply_by(reply_rule rule);
    std::vector<recorded_request> requests() const;
    recorded_request only_request() const; // fails the test unless exactly one arrived

  private:
    void handle(const httplib::Request &request, httplib::Response &response,
                const httplib::ContentReader *reader);
    void stall(std::chrono::milliseconds how_long);

    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable stopping_cv_;
    bool stopping_ = false;
    scripted_reply reply_;
    reply_rule rule_;
    std::vector<recorded_request> requests_;
};

} // namespace ferncove_test
