#include "http/preview.hpp"

#include "base/failures.hpp"
#include "base/name_checks.hpp"
#include "base/printable.hpp"
#include "files/files_below.hpp"
#include "site_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ferncove_emulator {
namespace fs = std::filesystem;
namespace {

constexpr const char *text_type = "text/plain; charset=utf-8";
constexpr const char *html_type = "text/html; charset=utf-8";
constexpr size_t chunk_bytes = 64u << 10;

std::string lower_case(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return lower;
}

bool is_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The text with every byte that `keep` refuses written as the prefix and
// two hexadecimal digits.
template <typename Keep>
std::string escaped(std::string_view text, std::string_view prefix, const char *digits, Keep keep) {
    std::string result;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (keep(c)) {
            result += c;
        } else {
            result += prefix;
            result += digits[byte >> 4];
            result += digits[byte & 0x0F];
        }
    }
    return result;
}

// Every segment of a checked path percent-encoded, slashes kept.
std::string encoded_path(std::string_view path) {
    return escaped(path, "%", "0123456789ABCDEF", [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == '.' || c == '~' || c == '/';
    });
}

// STATE/sites/SITE/files/PATH, for a checked path ("" for the files folder
// itself), opened when it is a regular file or a folder, reached one
// segment at a time from the state folder without following a link at any
// level; closed when there is nothing there to serve. A FIFO or a device is
// never opened.
unique_fd open_site_entry(const fs::path &state, const std::string &site, const std::string &path) {
    std::error_code error;
    const unique_fd state_folder = open_trusted_folder(state, error);
    if (!state_folder)
        return {};
    unique_fd files = open_folder_below(state_folder.get(), "sites/" + site + "/files", error);
    if (!files || path.empty())
        return files;
    struct stat info {};
    if (!stat_below(files.get(), path, info, error))
        return {};
    if (S_ISDIR(info.st_mode))
        return open_folder_below(files.get(), path, error);
    return open_regular_file_below(files.get(), path, error);
}

struct content_type {
    std::string_view extension;
    std::string_view type;
};

constexpr std::array<content_type, 27> content_types{{
    {"avif", "image/avif"},
    {"css", "text/css; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"gif", "image/gif"},
    {"htm", "text/html; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"md", "text/markdown; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain; charset=utf-8"},
    {"wasm", "application/wasm"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
}};

// What one preview server shows.
struct preview_scope {
    fs::path state;
    std::optional<std::string> only_site; // a site's own port
    site_ports own_ports;                 // for the index's links
};

struct preview_request {
    const httplib::Request &request;
    httplib::Response &response;
    const preview_scope &scope;
    const fs::path &state = scope.state;
};

void answer_text(httplib::Response &response, int status, const std::string &text) {
    response.status = status;
    response.set_content(text, text_type);
}

void answer_not_found(httplib::Response &response) {
    answer_text(response, 404, "Not found\n");
}

// The Host header split into its name, in lower case, and its port ("" when
// none is given).
std::pair<std::string, std::string> host_and_port(const std::string &host) {
    const size_t colon = host.rfind(':');
    const size_t bracket = host.rfind(']');
    if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket))
        return {lower_case(host), ""};
    return {lower_case(host.substr(0, colon)), host.substr(colon + 1)};
}

// The site folder whose name is this host name's first label. Host names
// are compared without regard to case (browsers send them in lower case):
// the folder of that very name comes first, then the first in order of the
// others that differ only in case.
std::optional<std::string> site_for_host(const fs::path &state, const std::string &name) {
    static constexpr std::string_view suffix = ".localhost";
    if (name.size() <= suffix.size() || !name.ends_with(suffix))
        return std::nullopt;
    const std::string label = name.substr(0, name.size() - suffix.size());
    if (!is_valid_site_name(label))
        return std::nullopt;
    std::optional<std::string> found;
    std::error_code error;
    for (const auto &item : fs::directory_iterator(state / "sites", error)) {
        const std::string folder = item.path().filename().string();
        if (folder == label)
            return folder;
        if (is_valid_site_name(folder) && lower_case(folder) == label &&
            (!found || folder < *found))
            found = folder;
    }
    return found;
}

bool is_own_host(const std::string &name) {
    return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

// A page of links to every site, for the preview's own address: its
// NAME.localhost origin, and its own port at the loopback name asked for.
void serve_site_index(const preview_request &call, const std::string &name,
                      const std::string &port) {
    std::vector<std::string> sites;
    std::error_code error;
    for (const auto &item : fs::directory_iterator(call.state / "sites", error)) {
        const std::string folder = item.path().filename().string();
        if (is_valid_site_name(folder))
            sites.push_back(folder);
    }
    std::sort(sites.begin(), sites.end());
    std::string page = "<!doctype html>\n<html><head><meta charset=\"utf-8\">"
                       "<title>Site preview</title></head><body>\n<h1>Sites</h1>\n<ul>\n";
    // Site names are letters, digits, '-' and '_': nothing to escape.
    for (const auto &site : sites) {
        const std::string origin = site_origin(site, port);
        page += "<li><a href=\"" + origin + "\">" + site + "</a>";
        const auto own = call.scope.own_ports.find(site);
        if (own != call.scope.own_ports.end()) {
            const std::string address = "http://" + name + ":" + std::to_string(own->second) + "/";
            page += " <a href=\"" + address + "\">" + address + "</a>";
        }
        page += "</li>\n";
    }
    page += "</ul>\n</body></html>\n";
    call.response.status = 200;
    call.response.set_content(page, html_type);
}

void serve_file(httplib::Response &response, unique_fd file, std::string_view name) {
    struct stat st {};
    if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        answer_not_found(response);
        return;
    }
    auto shared = std::make_shared<unique_fd>(std::move(file));
    response.status = 200;
    response.set_content_provider(
        static_cast<size_t>(st.st_size), std::string(content_type_for(name)),
        [shared](size_t offset, size_t length, httplib::DataSink &sink) {
            std::vector<char> buffer(std::min(length, chunk_bytes));
            const ssize_t got =
                pread(shared->get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
            // A file that shrank while being sent ends the answer short: the
            // connection is closed rather than padded.
            if (got <= 0)
                return false;
            return sink.write(buffer.data(), static_cast<size_t>(got));
        });
}

void serve_site_path(const preview_request &call, const std::string &site) {
    std::string path = call.request.path;
    if (path.empty() || path.front() != '/') {
        answer_text(call.response, 400, "Bad request\n");
        return;
    }
    path.erase(0, 1);
    const bool folder_asked = path.empty() || path.back() == '/';
    path = std::string(ferncove_support::without_trailing_slash(path));
    if (!path.empty() && !is_safe_site_path(path)) {
        answer_text(call.response, 400, "Bad request\n");
        return;
    }
    unique_fd entry = open_site_entry(call.state, site, path);
    struct stat st {};
    if (!entry || fstat(entry.get(), &st) != 0) {
        answer_not_found(call.response);
        return;
    }
    if (S_ISREG(st.st_mode)) {
        if (folder_asked)
            answer_not_found(call.response);
        else
            serve_file(call.response, std::move(entry), path);
        return;
    }
    if (!folder_asked) {
        // The page's relative links are to be taken from inside the folder.
        call.response.status = 301;
        std::string location(1, '/');
        location.append(encoded_path(path)).append(1, '/');
        call.response.set_header("Location", location);
        return;
    }
    std::error_code error;
    unique_fd index = open_regular_file_below(entry.get(), "index.html", error);
    if (!index) {
        answer_not_found(call.response);
        return;
    }
    serve_file(call.response, std::move(index), "index.html");
}

void serve(const preview_request &call) {
    call.response.set_header("X-Content-Type-Options", "nosniff");
    // Files change with every push: never keep an old copy.
    call.response.set_header("Cache-Control", "no-store");
    if (call.request.method != "GET" && call.request.method != "HEAD") {
        call.response.set_header("Allow", "GET, HEAD");
        answer_text(call.response, 405, "The preview is read-only\n");
        return;
    }
    const auto [name, port] = host_and_port(call.request.get_header_value("Host"));
    if (!port.empty() && !is_digits(port)) {
        answer_text(call.response, 400, "Bad request\n");
        return;
    }
    if (call.scope.only_site) {
        if (is_own_host(name) || site_for_host(call.state, name) == call.scope.only_site)
            serve_site_path(call, *call.scope.only_site);
        else
            answer_text(call.response, 404, "No such site here\n");
        return;
    }
    if (is_own_host(name)) {
        if (call.request.path == "/")
            serve_site_index(call, name, port);
        else
            answer_not_found(call.response);
        return;
    }
    const auto site = site_for_host(call.state, name);
    if (!site) {
        answer_text(call.response, 404, "No such site here\n");
        return;
    }
    serve_site_path(call, *site);
}

void log_request(const httplib::Request &request, const httplib::Response &response) {
    write_log("preview " + printable(request.method) + " " +
              printable(request.get_header_value("Host")) + " " + printable(request.path) + " " +
              std::to_string(response.status));
}

} // namespace

std::string site_origin(const std::string &site, const std::string &port) {
    return "http://" + lower_case(site) + ".localhost" + (port.empty() ? "" : ":" + port) + "/";
}

std::string_view content_type_for(std::string_view file_name) {
    const size_t dot = file_name.rfind('.');
    const size_t slash = file_name.rfind('/');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return "application/octet-stream";
    const std::string extension = lower_case(file_name.substr(dot + 1));
    for (const auto &known : content_types) {
        if (known.extension == extension)
            return known.type;
    }
    return "application/octet-stream";
}

namespace {

void install_scope(httplib::Server &server, preview_scope scope) {
    // Every request is answered here, whatever its method or path, so that
    // no route of httplib's own (such as a mount point) ever applies.
    server.set_pre_routing_handler(
        [scope = std::move(scope)](const httplib::Request &request, httplib::Response &response) {
            serve({request, response, scope});
            return httplib::Server::HandlerResponse::Handled;
        });
    // Nothing here takes a request body; one is refused (413) rather than
    // read into memory.
    server.set_payload_max_length(0);
    server.set_logger(log_request);
}

} // namespace

void install_preview(httplib::Server &server, const fs::path &state, site_ports own_ports) {
    install_scope(server, {state, std::nullopt, std::move(own_ports)});
}

void install_site_preview(httplib::Server &server, const fs::path &state, const std::string &site) {
    install_scope(server, {state, site, {}});
}

} // namespace ferncove_emulator
