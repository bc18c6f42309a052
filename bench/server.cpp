// The benchmarks' HTTPS server: the service's four endpoints on 127.0.0.1,
// answered from memory so that the client side is what gets measured.
//
//   ferncove_bench_server CERT.pem KEY.pem
//
// It prints its port on the first line of standard output and serves until
// it is sent SIGTERM or its standard input reaches end of file, so that it
// never outlives the benchmark that started it.
//
// GET  /api/info             a small site record
// GET  /api/list?path=N      a listing of N files (built once per N, then kept)
// POST /api/delete           the form is read and counted, not kept
// POST /api/upload           the body is read and thrown away as it arrives
//
// Nagle's algorithm is off (otherwise a small answer may wait for a delayed
// acknowledgement), and there are enough workers for every client thread
// the benchmarks start.
#include <httplib.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr size_t worker_count = 64;
constexpr int listen_backlog = 1024;
constexpr size_t send_slice = 64 * 1024;

const char *const site_info =
    R"({"result":"success","info":{"sitename":"benchsite","views":2241,"hits":107322,)"
    R"("created_at":"Sat, 29 Jun 2013 10:11:38 +0000",)"
    R"("last_updated":"Tue, 20 Feb 2024 12:53:46 +0000","domain":"bench.example",)"
    R"("tags":["web","static","bench"],"latest_ipfs_hash":null}})";

// One entry of about 170 bytes, like the service's own.
void append_entry(std::string &out, size_t index) {
    char entry[256];
    const int length =
        std::snprintf(entry, sizeof entry,
                      R"({"path":"dir%04zu/page-%07zu.html","is_directory":false,"size":%zu,)"
                      R"("updated_at":"Sat, 13 Feb 2021 03:04:%02zu -0000",)"
                      R"("sha1_hash":"%08zx%032zx"})",
                      index / 1000, index, 1000 + index * 7 % 90000, index % 60,
                      index * 2654435761u % 0xffffffffu, index);
    out.append(entry, static_cast<size_t>(length));
}

std::shared_ptr<const std::string> make_listing(size_t files) {
    auto listing = std::make_shared<std::string>();
    listing->reserve(files * 180 + 64);
    *listing += R"({"result":"success","files":[)";
    for (size_t i = 0; i < files; ++i) {
        if (i != 0)
            *listing += ',';
        append_entry(*listing, i);
    }
    *listing += "]}";
    return listing;
}

class listing_cache {
  public:
    std::shared_ptr<const std::string> get(size_t files) {
        std::lock_guard lock(mutex_);
        auto &slot = listings_[files];
        if (!slot)
            slot = make_listing(files);
        return slot;
    }

  private:
    std::mutex mutex_;
    std::map<size_t, std::shared_ptr<const std::string>> listings_;
};

// Sends a kept text in slices, without copying it into the response.
void send_shared(httplib::Response &response, std::shared_ptr<const std::string> body) {
    const size_t length = body->size();
    response.set_content_provider(
        length, "application/json", [body](size_t offset, size_t wanted, httplib::DataSink &sink) {
            return sink.write(body->data() + offset,
                              std::min({wanted, send_slice, body->size() - offset}));
        });
}

// Reads a request body to its end and returns its length and the number of
// '&' separators seen; nothing is kept.
struct body_tally {
    uint64_t bytes = 0;
    uint64_t separators = 0;
};

body_tally drain(const httplib::Request &request, const httplib::ContentReader &reader) {
    body_tally tally;
    const auto count = [&tally](const char *data, size_t length) {
        tally.bytes += length;
        tally.separators += static_cast<uint64_t>(std::count(data, data + length, '&'));
        return true;
    };
    // A multipart body can only be read part by part: the parts' contents
    // are counted, their headers passed over.
    if (request.is_multipart_form_data())
        reader([](const httplib::MultipartFormData &) { return true; }, count);
    else
        reader(count);
    return tally;
}

void install_routes(httplib::SSLServer &server, listing_cache &listings) {
    server.Get("/api/info", [](const httplib::Request &, httplib::Response &response) {
        response.set_content(site_info, "application/json");
    });
    server.Get("/api/list", [&listings](const httplib::Request &request,
                                        httplib::Response &response) {
        const size_t files = std::strtoull(request.get_param_value("path").c_str(), nullptr, 10);
        send_shared(response, listings.get(files));
    });
    server.Post("/api/delete", [](const httplib::Request &request, httplib::Response &response,
                                  const httplib::ContentReader &reader) {
        const body_tally tally = drain(request, reader);
        response.set_content(R"({"result":"success","deleted":)" +
                                 std::to_string(tally.separators) + "}",
                             "application/json");
    });
    server.Post("/api/upload", [](const httplib::Request &request, httplib::Response &response,
                                  const httplib::ContentReader &reader) {
        const body_tally tally = drain(request, reader);
        response.set_content(R"({"result":"success","bytes":)" + std::to_string(tally.bytes) + "}",
                             "application/json");
    });
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s CERT.pem KEY.pem\n", argv[0]);
        return 2;
    }
    httplib::SSLServer server(argv[1], argv[2]);
    if (!server.is_valid()) {
        std::fprintf(stderr, "bench server: TLS set-up failed\n");
        return 1;
    }
    server.new_task_queue = [] { return new httplib::ThreadPool(worker_count); };
    server.set_tcp_nodelay(true);
    // The listening socket is made with a backlog of 5, too few for 16
    // threads connecting at once (the rest would wait for a SYN retry): its
    // descriptor is kept so that the backlog can be raised once it listens.
    int listening_fd = -1;
    server.set_socket_options([&listening_fd](socket_t fd) {
        listening_fd = fd;
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    });
    listing_cache listings;
    install_routes(server, listings);
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::fprintf(stderr, "bench server: cannot bind to 127.0.0.1\n");
        return 1;
    }
    if (listen(listening_fd, listen_backlog) != 0) {
        std::fprintf(stderr, "bench server: cannot raise the backlog\n");
        return 1;
    }
    std::printf("%d\n", port);
    std::fflush(stdout);

    // The parent holds our standard input open; its end means "stop".
    std::thread watchdog([&server] {
        char byte;
        while (read(STDIN_FILENO, &byte, 1) > 0) {
        }
        server.stop();
    });
    server.listen_after_bind();
    watchdog.join();
    return 0;
}
