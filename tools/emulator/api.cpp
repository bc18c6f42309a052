/*
 * Answers four HTTP endpoints from a site_store and writes each answer as JSON. A request passes
 * through guarded, which calls the endpoint's serve function; that finds the site, checks the form
 * where there is one, calls the store and fills the response. Refusals travel as service_error
 * exceptions up to guarded, so the serve functions need no error paths of their own. The error
 * handler at the end fills in answers that reach it without a body. The handlers share the one
 * store by reference, so it must outlive the server.
 */
#include "api.hpp"

#include "json.hpp"

#include <cstdio>
#include <string>
#include <vector>

namespace ferncove_emulator {
namespace {

constexpr const char *json_type = "application/json";

// Only reads the body; the caller's json_ptr still owns it and frees it afterwards.
void answer(httplib::Response &response, int status, const json_t *body) {
    response.status = status;
    response.set_content(to_compact_text(body), json_type);
}

void answer_error(httplib::Response &response, int status, const std::string &type,
                  const std::string &message) {
    json_ptr body = owned(json_object());
    set_member(body.get(), "result", json_text("error"));
    set_member(body.get(), "error_type", json_text(type));
    set_member(body.get(), "message", json_text(message));
    answer(response, status, body.get());
}

void answer_message(httplib::Response &response, const std::string &message) {
    json_ptr body = owned(json_object());
    set_member(body.get(), "result", json_text("success"));
    set_member(body.get(), "message", json_text(message));
    answer(response, 200, body.get());
}

// The key of an "Authorization: Bearer KEY" header, if there is one.
std::optional<std::string> bearer_key(const httplib::Request &request) {
    static constexpr std::string_view scheme = "Bearer ";
    const std::string header = request.get_header_value("Authorization");
    // The "<=" also turns away a header that is just the scheme, so a key is never empty. "Bearer
    // abc" has 10 characters against the scheme's 7 and gives "abc".
    if (header.size() <= scheme.size() || header.compare(0, scheme.size(), scheme) != 0)
        return std::nullopt;
    return header.substr(scheme.size());
}

std::string authorised_site(const httplib::Request &request, const site_store &store) {
    const auto key = bearer_key(request);
    // A missing header and a key the store does not know end in the same 401, so the client cannot
    // tell them apart.
    const auto site = key ? store.site_for_key(*key) : std::nullopt;
    if (!site)
        throw service_error(401, "invalid_auth", "invalid API key or none given");
    return *site;
}

// An absent value stays in the answer as null, so the member is there either way.
json_ptr optional_json(const std::optional<std::string> &text) {
    return text ? json_text(*text) : owned(json_null());
}

json_ptr info_json(const site_info &info) {
    json_ptr tags = owned(json_array());
    // json_array_append_new takes over the reference it is given. release() gives it up first, or
    // json_ptr would free the same value a second time.
    for (const auto &tag : info.tags)
        json_array_append_new(tags.get(), json_text(tag).release());
    json_ptr body = owned(json_object());
    set_member(body.get(), "sitename", json_text(info.sitename));
    set_member(body.get(), "hits", owned(json_integer(info.hits)));
    set_member(body.get(), "created_at", json_text(info.created_at));
    set_member(body.get(), "last_updated", optional_json(info.last_updated));
    set_member(body.get(), "domain", optional_json(info.domain));
    set_member(body.get(), "tags", std::move(tags));
    return body;
}

json_ptr entry_json(const file_entry &entry) {
    json_ptr item = owned(json_object());
    set_member(item.get(), "path", json_text(entry.path));
    set_member(item.get(), "is_directory", owned(json_boolean(entry.is_directory)));
    // A directory has neither size nor hash, and the two members are left out rather than set to
    // null.
    if (!entry.is_directory) {
        set_member(item.get(), "size", owned(json_integer(static_cast<json_int_t>(entry.size))));
        set_member(item.get(), "sha1_hash", json_text(entry.sha1_hash));
    }
    set_member(item.get(), "updated_at", json_text(entry.updated_at));
    return item;
}

// The site asked about: the sitename parameter, else the site whose key
// came along.
std::string site_asked_about(const httplib::Request &request, const site_store &store) {
    // The parameter wins over a key sent along, which is then not looked at.
    if (request.has_param("sitename"))
        return request.get_param_value("sitename");
    // Tested first so that a request with no key at all gets the 400 below, while a key that is
    // given but unknown gets the 401 of authorised_site.
    if (bearer_key(request))
        return authorised_site(request, store);
    throw service_error(400, "missing_sitename", "no sitename given");
}

void serve_info(const httplib::Request &request, httplib::Response &response, site_store &store) {
    const site_info info = store.visit(site_asked_about(request, store));
    json_ptr body = owned(json_object());
    set_member(body.get(), "result", json_text("success"));
    set_member(body.get(), "info", info_json(info));
    answer(response, 200, body.get());
}

void serve_list(const httplib::Request &request, httplib::Response &response, site_store &store) {
    const std::string site = authorised_site(request, store);
    json_ptr files = owned(json_array());
    // Without a path parameter get_param_value gives an empty string, which goes to the store as
    // it is.
    for (const auto &entry : store.list(site, request.get_param_value("path")))
        json_array_append_new(files.get(), entry_json(entry).release());
    json_ptr body = owned(json_object());
    set_member(body.get(), "result", json_text("success"));
    set_member(body.get(), "files", std::move(files));
    answer(response, 200, body.get());
}

bool has_form_type(const httplib::Request &request) {
    const std::string type = request.get_header_value("Content-Type");
    // Compares just the 33 characters of the type, so a parameter after it, such as ";
    // charset=UTF-8", does no harm.
    return type.compare(0, 33, "application/x-www-form-urlencoded") == 0;
}

// The "filenames[]" fields of a form body, in order. Only the body counts:
// names in the query are not taken.
std::vector<std::string> deletion_names(const std::string &body) {
    std::vector<std::string> names;
    size_t start = 0;
    // For "filenames[]=a.html&&filenames%5B%5D=b+c.html" the first field ends at 18, the empty one
    // at 19 is skipped, and the third decodes to "b c.html". The last field has no "&" after it:
    // end becomes the body's size and start passes it, which ends the loop.
    while (start < body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string::npos)
            end = body.size();
        const std::string field = body.substr(start, end - start);
        start = end + 1;
        if (field.empty())
            continue;
        // Splits at the first "=" and before decoding, so a name may itself hold "=" or an encoded
        // "&". A field without "=" refuses the whole form.
        const size_t equals = field.find('=');
        if (equals == std::string::npos)
            throw service_error(400, "invalid_form", "a form field has no value");
        if (httplib::detail::decode_url(field.substr(0, equals), true) == "filenames[]")
            names.push_back(httplib::detail::decode_url(field.substr(equals + 1), true));
    }
    return names;
}

void serve_delete(const httplib::Request &request, httplib::Response &response, site_store &store) {
    const std::string site = authorised_site(request, store);
    if (!has_form_type(request))
        throw service_error(400, "invalid_form", "expected an urlencoded form");
    // The names are all parsed before the store is called, so a malformed form deletes nothing.
    // Fields with other names are ignored, and the list may be empty.
    store.remove(site, deletion_names(request.body));
    answer_message(response, "file(s) have been deleted");
}

void serve_upload(const httplib::Request &request, httplib::Response &response, site_store &store) {
    const std::string site = authorised_site(request, store);
    if (!request.is_multipart_form_data())
        throw service_error(400, "invalid_form", "expected a multipart form");
    std::vector<upload_item> items;
    // The name of the form field, not the file name of the part, becomes the item's name. The map
    // keeps repeated names, so two parts with one name give two items.
    for (const auto &[name, part] : request.files)
        items.push_back({name, part.content});
    store.upload(site, items);
    answer_message(response, "your file(s) have been successfully uploaded");
}

using endpoint = void (*)(const httplib::Request &, httplib::Response &, site_store &);

// Turns refusals and failures into the service's error answers.
httplib::Server::Handler guarded(endpoint serve, site_store &store) {
    // The endpoint pointer is copied into the handler, but the store is held by reference.
    return [serve, &store](const httplib::Request &request, httplib::Response &response) {
        // service_error is itself a std::exception, so its handler has to come first; otherwise
        // each refusal would be answered as a 500.
        try {
            serve(request, response, store);
        } catch (const service_error &refusal) {
            answer_error(response, refusal.status(), refusal.type(), refusal.what());
        } catch (const std::exception &failure) {
            // The cause goes to the log only; the client gets a fixed text.
            std::fprintf(stderr, "ferncove-emulator: %s %s failed: %s\n", request.method.c_str(),
                         request.path.c_str(), failure.what());
            answer_error(response, 500, "server_error", "the request could not be completed");
        }
    };
}

void log_request(const httplib::Request &request, const httplib::Response &response) {
    std::fprintf(stderr, "%s %s %d\n", request.method.c_str(), request.path.c_str(),
                 response.status);
}

} // namespace

void install_api(httplib::Server &server, site_store &store) {
    server.Get("/api/info", guarded(serve_info, store));
    server.Get("/api/list", guarded(serve_list, store));
    server.Post("/api/delete", guarded(serve_delete, store));
    server.Post("/api/upload", guarded(serve_upload, store));
    // Whatever no endpoint took, including a known path with the wrong
    // method, and httplib's own refusals, which come without a body. Its
    // 400 is a form it could not read: a multipart form with no part at all
    // is one, so an upload of no files ends here too.
    server.set_error_handler([](const httplib::Request &, httplib::Response &response) {
        // httplib calls this for error statuses set by the endpoints too. A body means
        // answer_error has already written the reason, which must not be replaced.
        if (!response.body.empty())
            return;
        if (response.status == 404)
            answer_error(response, 404, "not_found", "no such endpoint");
        else if (response.status == 400)
            answer_error(response, 400, "invalid_form", "the form could not be read");
        else
            answer_error(response, response.status, "invalid_request", "the request was refused");
    });
    server.set_logger(log_request);
}

} // namespace ferncove_emulator
