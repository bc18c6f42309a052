// Hostile clients: connections held open sending nothing or half a head,
// heads too long, and request lines without end. None of them may keep
// the API or the preview from answering, nor grow the emulator's memory.
#include "fixture.hpp"

#include "curl_owners.hpp"
#include "ferncove.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace emulator_test {
namespace {

using ferncove_support::easy_ptr;
using ferncove_support::slist_ptr;

// A loopback TCP connection that has sent `first` and then nothing more.
class held_connection {
  public:
    held_connection(int port, std::string_view first) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 &&
                     ::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
                     ::send(fd_, first.data(), first.size(), MSG_NOSIGNAL) ==
                         static_cast<ssize_t>(first.size());
    }
    ~held_connection() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    held_connection(held_connection &&other) noexcept
        : fd_(std::exchange(other.fd_, -1)), connected_(other.connected_) {}
    held_connection(const held_connection &) = delete;
    held_connection &operator=(const held_connection &) = delete;

    bool connected() const { return connected_; }
    // Not closed by the server: nothing to read, and no end.
    bool still_open() const {
        char byte = 0;
        return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 &&
               (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    // Waits for the server to end the connection, reading what it sends.
    bool ended_by_server() const {
        const timeval limit{120, 0}; // only so that a fault cannot hang the suite
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char buffer[512];
        for (;;) {
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got == 0 || (got < 0 && errno == ECONNRESET))
                return true;
            if (got < 0)
                return false;
        }
    }
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

size_t gather(char *data, size_t size, size_t count, void *body) {
    static_cast<std::string *>(body)->append(data, size * count);
    return size * count;
}

class load_test : public emulator_fixture {
  protected:
    void SetUp() override {
        std::filesystem::create_directory(scratch());
        start({"--add-site", "alpha", "--preview-port", "0"});
        alpha_key = key_in(state() / "keys" / "alpha.key");
        static const std::string announcement = "preview http://127.0.0.1:";
        for (const auto &line : emulator->early_lines()) {
            if (line.rfind(announcement, 0) == 0)
                preview_port = std::stoi(line.substr(announcement.size()));
        }
        ASSERT_NE(preview_port, 0) << "no preview line";
        ASSERT_EQ(upload(alpha_key, {{"index.html", "<h1>alpha</h1>"}}, scratch()).code,
                  FERNCOVE_OK);
    }

    // A GET of the preview's alpha.localhost; the status, 0 when it failed.
    long preview_get(const std::string &target, const std::vector<std::string> &header_lines = {},
                     std::string *body = nullptr) const {
        easy_ptr handle(curl_easy_init());
        const std::string origin = "alpha.localhost:" + std::to_string(preview_port);
        slist_ptr resolve(curl_slist_append(nullptr, (origin + ":127.0.0.1").c_str()));
        slist_ptr headers;
        for (const auto &line : header_lines)
            headers.reset(curl_slist_append(headers.release(), line.c_str()));
        std::string ignored;
        const std::string address = "http://" + origin + target;
        curl_easy_setopt(handle.get(), CURLOPT_URL, address.c_str());
        curl_easy_setopt(handle.get(), CURLOPT_RESOLVE, resolve.get());
        curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(handle.get(), CURLOPT_TIMEOUT, 60L);
        curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, gather);
        curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, body ? body : &ignored);
        long status = 0;
        if (curl_easy_perform(handle.get()) == CURLE_OK)
            curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
        return status;
    }

    // Many connections to both servers that send nothing, and some that
    // send part of a head (a TLS record's first bytes; half a request).
    std::vector<held_connection> hold_many() const {
        // 800 idle ones to the API where the descriptor limit allows (it
        // is raised as far as it goes), fewer where it does not (under
        // valgrind, say), keeping 300 for the rest.
        rlimit files{};
        getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
        getrlimit(RLIMIT_NOFILE, &files);
        const int room = static_cast<int>(std::min<rlim_t>(files.rlim_cur, 100000)) - 600;
        const int api_idle = std::clamp(room, 100, 800);
        std::vector<held_connection> held;
        for (const int port : {emulator->port(), preview_port}) {
            for (int i = 0; i < (port == preview_port ? 200 : api_idle); ++i)
                held.emplace_back(port, "");
            for (int i = 0; i < 50; ++i)
                held.emplace_back(port, port == preview_port
                                            ? std::string_view("GET / HTTP/1.1\r\nHost: alp")
                                            : std::string_view("\x16\x03\x01"));
        }
        return held;
    }

    std::string alpha_key;
    int preview_port = 0;
};

TEST_F(load_test, HeldConnectionsLeaveBothServersAnswering) {
    const uint64_t before = peak_memory(emulator->pid());
    const std::vector<held_connection> held = hold_many();
    for (const auto &connection : held)
        ASSERT_TRUE(connection.connected());

    EXPECT_EQ(list(alpha_key).code, FERNCOVE_OK);
    std::string page;
    EXPECT_EQ(preview_get("/", {}, &page), 200);
    EXPECT_EQ(page, "<h1>alpha</h1>");
    // Answered while every one of them was still held, not after the
    // emulator had given up on them.
    size_t ended = 0;
    for (const auto &connection : held)
        ended += connection.still_open() ? 0 : 1;
    EXPECT_EQ(ended, 0u);
    // Waiting connections hold no thread and no buffers: some hundreds of
    // bytes each, not the tens of kilobytes of TLS state or a read buffer.
    EXPECT_LT(peak_memory(emulator->pid()) - before, uint64_t{24} << 20);
}

TEST_F(load_test, HeadsTooLongAreRefused) {
    const std::string long_target = "/index.html?" + std::string(9000, 'q');
    const std::string long_header = "X-Filler: " + std::string(40000, 'h');
    const struct {
        std::string target;
        std::vector<std::string> header_lines;
        long status;
    } cases[] = {
        {long_target, {}, 414},
        {"/index.html", {long_header}, 431},
        {"/index.html", std::vector<std::string>(20, "X-Filler: " + std::string(2000, 'f')), 431},
        {"/index.html", {"X-Filler: " + std::string(9000, 'h')}, 431},
        {"/index.html?" + std::string(7000, 'q'),
         std::vector<std::string>(3, "X-Filler: " + std::string(7000, 'h')), 200},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + std::to_string(c.target.size()));
        EXPECT_EQ(preview_get(c.target, c.header_lines), c.status);
        const http_answer api = raw_request("/api/list" + c.target.substr(11), alpha_key,
                                            c.header_lines, [](CURL *) {});
        EXPECT_EQ(api.status, c.status);
    }
}

TEST_F(load_test, EndlessRequestLinesAreNotHeld) {
    const uint64_t before = peak_memory(emulator->pid());
    // Six at once, each sending up to 64 MiB of request line: the server
    // answers after its bound and stops reading, which ends the sending.
    std::vector<held_connection> senders;
    for (int i = 0; i < 6; ++i)
        senders.emplace_back(preview_port, "GET /");
    const std::string block(1 << 20, 'a');
    for (auto &sender : senders) {
        uint64_t sent = 0;
        while (sent < (uint64_t{64} << 20)) {
            const ssize_t wrote = ::send(sender.fd(), block.data(), block.size(), MSG_NOSIGNAL);
            if (wrote <= 0)
                break;
            sent += static_cast<uint64_t>(wrote);
        }
        EXPECT_LT(sent, uint64_t{64} << 20) << "the server went on reading";
    }
    EXPECT_LT(peak_memory(emulator->pid()) - before, uint64_t{16} << 20);
    EXPECT_EQ(preview_get("/"), 200);
}

// Waits for the head time limit (10 s): labelled slow.
TEST_F(load_test, HeadTimeLimitEndsConnectionsWithoutAWholeHead) {
    const std::vector<held_connection> held = [&] {
        std::vector<held_connection> few;
        few.emplace_back(emulator->port(), "");
        few.emplace_back(emulator->port(), "\x16\x03\x01");
        few.emplace_back(preview_port, "");
        few.emplace_back(preview_port, "GET / HTTP/1.1\r\nHost: alp");
        return few;
    }();
    for (const auto &connection : held) {
        ASSERT_TRUE(connection.connected());
        EXPECT_TRUE(connection.ended_by_server());
    }
}

// Waits for the limit on a body that stops arriving (10 s): labelled slow.
TEST_F(load_test, HeadTimeLimitAndBodyStallEndTheRequest) {
    // An upload that declares 1,000 bytes, sends 100 and then nothing, over
    // TLS through libcurl's own connection: the emulator answers it.
    easy_ptr handle(curl_easy_init());
    curl_easy_setopt(handle.get(), CURLOPT_URL, "https://ferncove.net/");
    curl_easy_setopt(handle.get(), CURLOPT_CONNECT_ONLY, 1L);
    ASSERT_EQ(curl_easy_perform(handle.get()), CURLE_OK);
    curl_socket_t sock = CURL_SOCKET_BAD;
    ASSERT_EQ(curl_easy_getinfo(handle.get(), CURLINFO_ACTIVESOCKET, &sock), CURLE_OK);
    const std::string request = "POST /api/upload HTTP/1.1\r\nHost: ferncove.net\r\n"
                                "Authorization: Bearer " +
                                alpha_key +
                                "\r\nContent-Type: multipart/form-data; boundary=stall\r\n"
                                "Content-Length: 1000\r\n\r\n" +
                                std::string(100, '-');
    size_t sent = 0;
    while (sent < request.size()) {
        size_t n = 0;
        const CURLcode result =
            curl_easy_send(handle.get(), request.data() + sent, request.size() - sent, &n);
        if (result == CURLE_AGAIN) {
            pollfd writable{sock, POLLOUT, 0};
            ASSERT_GT(::poll(&writable, 1, 90000), 0);
            continue;
        }
        ASSERT_EQ(result, CURLE_OK);
        sent += n;
    }
    std::string answer;
    for (;;) {
        char buffer[1024];
        size_t n = 0;
        const CURLcode result = curl_easy_recv(handle.get(), buffer, sizeof buffer, &n);
        if (result == CURLE_AGAIN) {
            pollfd readable{sock, POLLIN, 0};
            // Only so that a fault cannot hang the suite.
            ASSERT_GT(::poll(&readable, 1, 90000), 0) << "the emulator waited on";
            continue;
        }
        if (result != CURLE_OK || n == 0)
            break;
        answer.append(buffer, n);
        if (answer.find("\r\n\r\n") != std::string::npos)
            break;
    }
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 400 "));
    EXPECT_EQ(list(alpha_key).code, FERNCOVE_OK);
}

} // namespace
} // namespace emulator_test
