#include "http/api.hpp"

#include "base/failures.hpp"
#include "base/printable.hpp"
#include "files/json.hpp"
#include "http/multipart.hpp"
#include "store/listing_answer.hpp"

#include <charconv>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace ferncove_emulator {
namespace {

constexpr const char *json_type = "application/json";

void answer(httplib::Response &response, int status, const json_t *body) {
    response.status = status;
    response.set_content(to_compact_text(body), json_type);
}

void answer_error(httplib::Response &response, int status, const std::string &type,
                  const std::string &message) {
    json_ptr body = new_object();
    set(*body, "result", json_text("error"));
    set(*body, "error_type", json_text(type));
    set(*body, "message", json_text(message));
    answer(response, status, body.get());
}

void answer_message(httplib::Response &response, const std::string &message) {
    json_ptr body = new_object();
    set(*body, "result", json_text("success"));
    set(*body, "message", json_text(message));
    answer(response, 200, body.get());
}

// The key of an "Authorization: Bearer KEY" header, if there is one.
std::optional<std::string> bearer_key(const httplib::Request &request) {
    static constexpr std::string_view scheme = "Bearer ";
    const std::string header = request.get_header_value("Authorization");
    if (header.size() <= scheme.size() || header.compare(0, scheme.size(), scheme) != 0)
        return std::nullopt;
    return header.substr(scheme.size());
}

service_error invalid_key() {
    return service_error(401, "invalid_auth", "invalid API key or none given");
}

std::string authorised_site(const httplib::Request &request, const site_store &store) {
    const auto key = bearer_key(request);
    const auto site = key ? store.site_for_key(*key) : std::nullopt;
    if (!site)
        throw invalid_key();
    return *site;
}

json_ptr info_json(const site_info &info) {
    json_ptr tags = new_array();
    for (const auto &tag : info.tags)
        append(*tags, json_text(tag));
    json_ptr body = new_object();
    set(*body, "sitename", json_text(info.sitename));
    set(*body, "hits", owned(json_integer(info.hits)));
    set(*body, "created_at", json_text(info.created_at));
    set(*body, "last_updated", optional_json(info.last_updated));
    set(*body, "domain", optional_json(info.domain));
    set(*body, "tags", std::move(tags));
    return body;
}

// The site asked about: the sitename parameter, else the site whose key
// came along.
std::string site_asked_about(const httplib::Request &request, const site_store &store) {
    if (request.has_param("sitename"))
        return request.get_param_value("sitename");
    if (bearer_key(request))
        return authorised_site(request, store);
    throw service_error(400, "missing_sitename", "no sitename given");
}

void serve_info(const httplib::Request &request, httplib::Response &response, site_store &store) {
    const site_info info = store.count_hit_and_describe(site_asked_about(request, store));
    json_ptr body = new_object();
    set(*body, "result", json_text("success"));
    set(*body, "info", info_json(info));
    answer(response, 200, body.get());
}

void serve_list(const httplib::Request &request, httplib::Response &response, site_store &store) {
    const std::string site = authorised_site(request, store);
    response.status = 200;
    response.set_content(listing_answer(store.list(site, request.get_param_value("path"))),
                         json_type);
}

bool has_form_type(const httplib::Request &request) {
    const std::string type = request.get_header_value("Content-Type");
    return type.compare(0, 33, "application/x-www-form-urlencoded") == 0;
}

// The "filenames[]" fields of a form body, in order. Only the body counts:
// names in the query are not taken.
std::vector<std::string> deletion_names(const std::string &body) {
    std::vector<std::string> names;
    size_t start = 0;
    while (start < body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string::npos)
            end = body.size();
        const std::string field = body.substr(start, end - start);
        start = end + 1;
        if (field.empty())
            continue;
        const size_t equals = field.find('=');
        if (equals == std::string::npos)
            throw service_error(400, "invalid_form", "a form field has no value");
        if (httplib::detail::decode_url(field.substr(0, equals), true) == "filenames[]")
            names.push_back(httplib::detail::decode_url(field.substr(equals + 1), true));
    }
    return names;
}

service_error too_large(uint64_t largest_body) {
    return service_error(413, "request_too_large",
                         "a request body may hold at most " + std::to_string(largest_body) +
                             " bytes");
}

// One step after another of reading a body, inside httplib's reading loop,
// which an exception must not cross: a refusal or failure is kept for
// afterwards. Every byte counts against the limit. Once a step has failed,
// the rest of the body (which the front door has received already, and
// framed itself) is passed over, up to as much again as the limit; beyond
// that the reading stops.
class body_reading {
  public:
    explicit body_reading(uint64_t largest) : largest_(largest) {}

    template <typename Step> bool step(uint64_t bytes, Step &&work) {
        used_ += bytes;
        if (failure_)
            return used_ <= largest_ * 2;
        try {
            if (used_ > largest_)
                throw too_large(largest_);
            work();
        } catch (...) {
            failure_ = std::current_exception();
        }
        return true;
    }
    // After the reading: the kept failure, else a form that could not be read.
    void check(bool complete) const {
        if (failure_)
            std::rethrow_exception(failure_);
        if (!complete)
            throw service_error(400, "invalid_form", "the form could not be read");
    }

  private:
    uint64_t largest_;
    uint64_t used_ = 0;
    std::exception_ptr failure_;
};

void serve_delete(const httplib::Request &request, httplib::Response &response,
                  const httplib::ContentReader &read_body, site_store &store,
                  uint64_t largest_body) {
    const std::string site = authorised_site(request, store);
    if (!has_form_type(request))
        throw service_error(400, "invalid_form", "expected an urlencoded form");
    body_reading reading(largest_body);
    std::string body;
    const bool complete = read_body([&](const char *bytes, size_t length) {
        return reading.step(length, [&] { body.append(bytes, length); });
    });
    reading.check(complete);
    store.remove(site, deletion_names(body));
    answer_message(response, "file(s) have been deleted");
}

// Where prepare_api_request() puts an upload's Content-Type. A client's own
// header of this name is dropped first.
constexpr const char *form_type_header = "X-Ferncove-Emulator-Form-Type";

service_error unreadable_form() {
    return service_error(400, "invalid_form", "the form could not be read");
}

// Each part is written to a staging file as the form is read; the upload is
// committed only once the whole form has been read and checked. The body
// comes raw from httplib and is split here, every byte of it counted
// against the limit.
void serve_upload(const httplib::Request &request, httplib::Response &response,
                  const httplib::ContentReader &read_body, site_store &store,
                  uint64_t largest_body) {
    const std::string site = authorised_site(request, store);
    const std::string type = request.get_header_value(form_type_header);
    if (type.rfind("multipart/form-data", 0) != 0)
        throw service_error(400, "invalid_form", "expected a multipart form");
    const std::optional<std::string> boundary = multipart_boundary(type);
    if (!boundary)
        throw unreadable_form();
    upload_staging staging = store.begin_upload(site);
    multipart_splitter form(
        *boundary,
        [&](const form_part_head &part) {
            require_safe_path(part.name);
            staging.begin(part.name);
        },
        [&](std::string_view bytes) { staging.append(bytes.data(), bytes.size()); });
    body_reading reading(largest_body);
    const bool complete = read_body([&](const char *bytes, size_t length) {
        return reading.step(length, [&] {
            try {
                form.feed(std::string_view(bytes, length));
            } catch (const form_error &) {
                throw unreadable_form();
            }
        });
    });
    reading.check(complete);
    if (!form.complete())
        throw unreadable_form();
    staging.finish();
    store.commit(site, staging);
    answer_message(response, "your file(s) have been successfully uploaded");
}

void answer_refusal(httplib::Response &response, const service_error &refusal) {
    answer_error(response, refusal.status(), refusal.type(), refusal.message());
}

// Turns refusals and failures into the service's error answers.
template <typename Serve>
void answering(const httplib::Request &request, httplib::Response &response, Serve serve) {
    try {
        serve();
    } catch (const service_error &refusal) {
        answer_refusal(response, refusal);
    } catch (const std::exception &failure) {
        log_line(request.method + " " + request.path + " failed: " + failure.what());
        answer_error(response, 500, "server_error", "the request could not be completed");
    }
}

using endpoint = void (*)(const httplib::Request &, httplib::Response &, site_store &);
using body_endpoint = void (*)(const httplib::Request &, httplib::Response &,
                               const httplib::ContentReader &, site_store &, uint64_t);

httplib::Server::Handler with_error_answers(endpoint serve, site_store &store) {
    return [serve, &store](const httplib::Request &request, httplib::Response &response) {
        answering(request, response, [&] { serve(request, response, store); });
    };
}

httplib::Server::HandlerWithContentReader with_error_answers(body_endpoint serve, site_store &store,
                                                             uint64_t largest_body) {
    return
        [serve, &store, largest_body](const httplib::Request &request, httplib::Response &response,
                                      const httplib::ContentReader &read_body) {
            answering(request, response,
                      [&] { serve(request, response, read_body, store, largest_body); });
        };
}

struct route {
    const char *method;
    const char *path;
    bool needs_key;
};

constexpr route routes[] = {
    {"GET", "/api/info", false},
    {"GET", "/api/list", true},
    {"POST", "/api/delete", true},
    {"POST", "/api/upload", true},
};

const route *route_of(const httplib::Request &request) {
    const std::string method = request.method == "HEAD" ? "GET" : request.method;
    for (const route &known : routes) {
        if (method == known.method && request.path == known.path)
            return &known;
    }
    return nullptr;
}

// What can be refused from the request line and the headers alone: the
// endpoint, the key, a compressed body (never inflated: a small body could
// grow without bound) and a declared length over the limit. Decided before
// any byte of the body is read, and then the body is not read at all.
std::optional<service_error> refusal_before_body(const httplib::Request &request,
                                                 const site_store &store, uint64_t largest_body) {
    const route *known = route_of(request);
    if (known == nullptr)
        return service_error(404, "not_found", "no such endpoint");
    if (known->needs_key) {
        const auto key = bearer_key(request);
        if (!key || !store.site_for_key(*key))
            return invalid_key();
    }
    if (request.has_header("Content-Encoding"))
        return service_error(415, "unsupported_encoding",
                             "a request body must not be compressed (Content-Encoding)");
    if (request.has_header("Content-Length")) {
        const std::string text = request.get_header_value("Content-Length");
        uint64_t length = 0;
        const auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), length);
        if (problem != std::errc() || end != text.data() + text.size())
            return service_error(400, "invalid_request", "the Content-Length is not a number");
        if (length > largest_body)
            return too_large(largest_body);
    }
    return std::nullopt;
}

void log_request(const httplib::Request &request, const httplib::Response &response) {
    write_log(printable(request.method) + " " + printable(request.path) + " " +
              std::to_string(response.status));
}

} // namespace

void prepare_api_request(httplib::Request &request) {
    request.headers.erase(form_type_header);
    if (request.method != "POST" || request.path != "/api/upload" ||
        !request.has_header("Content-Type"))
        return;
    const std::string type = request.get_header_value("Content-Type");
    request.headers.erase("Content-Type");
    request.set_header(form_type_header, type);
}

bool refused_before_body(const httplib::Request &request, const site_store &store,
                         uint64_t largest_body) {
    return refusal_before_body(request, store, largest_body).has_value();
}

void install_api(httplib::Server &server, site_store &store, uint64_t largest_body) {
    // The front door itself answers "Expect: 100-continue" once it has
    // asked refused_before_body(), before the body is read, and takes the
    // header out of the head; a refused client hears the refusal instead.
    server.set_pre_routing_handler(
        [&store, largest_body](const httplib::Request &request, httplib::Response &response) {
            const auto refusal = refusal_before_body(request, store, largest_body);
            if (!refusal)
                return httplib::Server::HandlerResponse::Unhandled;
            answer_refusal(response, *refusal);
            return httplib::Server::HandlerResponse::Handled;
        });
    server.Get("/api/info", with_error_answers(serve_info, store));
    server.Get("/api/list", with_error_answers(serve_list, store));
    server.Post("/api/delete", with_error_answers(serve_delete, store, largest_body));
    server.Post("/api/upload", with_error_answers(serve_upload, store, largest_body));
    // httplib's own refusals, which come without a body.
    server.set_error_handler([](const httplib::Request &, httplib::Response &response) {
        if (!response.body.empty())
            return;
        if (response.status == 404)
            answer_error(response, 404, "not_found", "no such endpoint");
        else if (response.status == 400)
            answer_error(response, 400, "invalid_request", "the request could not be read");
        else
            answer_error(response, response.status, "invalid_request", "the request was refused");
    });
    server.set_logger(log_request);
}

} // namespace ferncove_emulator
