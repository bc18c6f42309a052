// Hostile clients: connections held open sending nothing or half a head,
// heads too long, request lines without end, bodies that stop arriving,
// answers read slowly, and requests hidden in a refused request's body.
// None of them may keep the API or the preview from answering, grow the
// emulator's memory, or be run as a request.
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
#include <fstream>
#include <string_view>
#include <thread>
#include <vector>

namespace emulator_test {
namespace {

using ferncove_support::easy_ptr;
using ferncove_support::slist_ptr;

// A loopback TCP connection that has sent `first` and then nothing more,
// made from 127.0.0.`source` (the emulator bounds the connections from
// each address).
class held_connection {
  public:
    held_connection(int port, std::string_view first, uint8_t source = 1) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + source);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 &&
                     ::bind(fd_, reinterpret_cast<sockaddr *>(&from), sizeof from) == 0 &&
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

// A TLS connection to the API made by libcurl (the certificate and host
// name checked as always), over which raw bytes are sent and read. Every
// wait is bounded, only so that a fault cannot hang the suite.
class tls_session {
  public:
    tls_session() : handle_(curl_easy_init()) {
        curl_easy_setopt(handle_.get(), CURLOPT_URL, "https://ferncove.net/");
        curl_easy_setopt(handle_.get(), CURLOPT_CONNECT_ONLY, 1L);
        connected_ = curl_easy_perform(handle_.get()) == CURLE_OK &&
                     curl_easy_getinfo(handle_.get(), CURLINFO_ACTIVESOCKET, &sock_) == CURLE_OK;
    }
    bool connected() const { return connected_; }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            size_t n = 0;
            const CURLcode result = curl_easy_send(handle_.get(), bytes.data(), bytes.size(), &n);
            if (result == CURLE_AGAIN && wait(POLLOUT))
                continue;
            if (result != CURLE_OK)
                return false;
            bytes.remove_prefix(n);
        }
        return true;
    }
    // What arrives until the server ends the connection; `ended` false
    // when it did not (a minute without a byte).
    std::string read_to_end(bool &ended) {
        std::string got;
        ended = read_while([](const std::string &) { return true; }, got);
        return got;
    }
    // What arrives until it holds `text`; "" when it never does.
    std::string read_until(std::string_view text) {
        std::string got;
        read_while(
            [&](const std::string &so_far) { return so_far.find(text) == std::string::npos; }, got);
        return got.find(text) == std::string::npos ? std::string() : got;
    }
    // Nothing has come: no answer, no end.
    bool quiet() {
        char byte = 0;
        size_t n = 0;
        return curl_easy_recv(handle_.get(), &byte, 1, &n) == CURLE_AGAIN;
    }

  private:
    bool wait(short events) const {
        pollfd one{sock_, events, 0};
        return ::poll(&one, 1, 60000) > 0;
    }
    // Reads while `more` holds; true once the server has ended the
    // connection.
    template <typename More> bool read_while(More more, std::string &got) {
        while (more(got)) {
            char buffer[16384];
            size_t n = 0;
            const CURLcode result = curl_easy_recv(handle_.get(), buffer, sizeof buffer, &n);
            if (result == CURLE_AGAIN) {
                if (!wait(POLLIN))
                    return false;
                continue;
            }
            if (result != CURLE_OK || n == 0)
                return true;
            got.append(buffer, n);
        }
        return false;
    }

    easy_ptr handle_;
    curl_socket_t sock_ = CURL_SOCKET_BAD;
    bool connected_ = false;
};

// A plain HTTP client of the preview that asks for a file, reads the start
// of the answer, and then reads nothing until told to go on: the bytes
// the server sends meanwhile fill the socket buffers and stay there.
class slow_reader {
  public:
    slow_reader(int port, const std::string &request) : connection_(port, request) {
        const timeval limit{120, 0}; // only so that a fault cannot hang the suite
        setsockopt(connection_.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    // Reads the answer's head and some of its body.
    bool start() {
        while (got_.find("\r\n\r\n") == std::string::npos || got_.size() < 4096) {
            if (!read_more())
                return false;
        }
        const size_t head_end = got_.find("\r\n\r\n") + 4;
        const size_t length = got_.find("Content-Length: ");
        if (length == std::string::npos || length > head_end)
            return false;
        body_length_ = std::stoull(got_.substr(length + 16));
        body_read_ = got_.size() - head_end;
        got_.clear();
        return true;
    }
    // Reads the rest of the body: its bytes in all, the last of them in
    // `tail`.
    uint64_t finish(std::string &tail) {
        while (body_read_ < body_length_) {
            got_.clear();
            if (!read_more())
                break;
            body_read_ += got_.size();
            tail = (tail + got_).substr(std::max<size_t>(tail.size() + got_.size(), 64) - 64);
        }
        return body_read_;
    }

  private:
    bool read_more() {
        char buffer[65536];
        const ssize_t n = ::recv(connection_.fd(), buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        got_.append(buffer, static_cast<size_t>(n));
        return true;
    }

    held_connection connection_;
    std::string got_;
    uint64_t body_length_ = 0, body_read_ = 0;
};

class load_test : public emulator_fixture {
  protected:
    void SetUp() override {
        std::filesystem::create_directory(scratch());
        start_serving({"--add-site", "alpha"});
        ASSERT_EQ(upload(alpha_key, {{"index.html", "<h1>alpha</h1>"}}, scratch()).code,
                  FERNCOVE_OK);
    }

    // The emulator with the preview, and these options.
    void start_serving(std::vector<std::string> options) {
        options.insert(options.end(), {"--preview-port", "0"});
        start(options);
        alpha_key = key_in(state() / "keys" / "alpha.key");
        preview_port = 0;
        static const std::string announcement = "preview http://127.0.0.1:";
        for (const auto &line : emulator->early_lines()) {
            if (line.rfind(announcement, 0) == 0)
                preview_port = std::stoi(line.substr(announcement.size()));
        }
        ASSERT_NE(preview_port, 0) << "no preview line";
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
    // send part of a head (a TLS record's first bytes; half a request),
    // each 200 from another address than the test's own requests.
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
            const auto source = [&] { return static_cast<uint8_t>(2 + held.size() / 200); };
            for (int i = 0; i < (port == preview_port ? 200 : api_idle); ++i)
                held.emplace_back(port, "", source());
            for (int i = 0; i < 50; ++i)
                held.emplace_back(port,
                                  port == preview_port
                                      ? std::string_view("GET / HTTP/1.1\r\nHost: alp")
                                      : std::string_view("\x16\x03\x01"),
                                  source());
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

size_t count_of(const std::string &text, std::string_view part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// What arrives on the connection until the server ends it.
std::string read_until_closed(const held_connection &connection) {
    const timeval limit{60, 0}; // only so that a fault cannot hang the suite
    setsockopt(connection.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string got;
    for (char buffer[4096];;) {
        const ssize_t n = ::recv(connection.fd(), buffer, sizeof buffer, 0);
        if (n <= 0)
            return got;
        got.append(buffer, static_cast<size_t>(n));
    }
}

TEST_F(load_test, ARefusedRequestsBodyIsNeverRunAsARequest) {
    // Each request is refused from its head; its body, sent with it at
    // once, is a whole deletion of index.html.
    const std::string deletion = "POST /api/delete HTTP/1.1\r\nHost: ferncove.net\r\n"
                                 "Authorization: Bearer " +
                                 alpha_key +
                                 "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                 "Content-Length: 22\r\n\r\nfilenames[]=index.html";
    const std::string exact = "Content-Length: " + std::to_string(deletion.size()) + "\r\n";
    std::string wrong_key = alpha_key;
    wrong_key.back() = wrong_key.back() == '0' ? '1' : '0';
    std::ostringstream chunk_size;
    chunk_size << std::hex << deletion.size();
    const std::string chunked = chunk_size.str() + "\r\n" + deletion + "\r\n0\r\n\r\n";
    const struct {
        const char *label;
        std::string target, key, headers, body;
        int status;
    } cases[] = {
        {"declared over the limit", "/api/upload", alpha_key, "Content-Length: 999999999999\r\n",
         deletion, 413},
        {"wrong key", "/api/upload", wrong_key, exact, deletion, 401},
        {"wrong key, chunked", "/api/delete", wrong_key, "Transfer-Encoding: chunked\r\n", chunked,
         401},
        {"wrong key, waiting for 100 Continue", "/api/upload", wrong_key,
         exact + "Expect: 100-continue\r\n", deletion, 401},
        {"no such endpoint", "/api/nowhere", alpha_key, exact, deletion, 404},
        {"compressed", "/api/delete", alpha_key, exact + "Content-Encoding: gzip\r\n", deletion,
         415},
        {"length not a number", "/api/upload", alpha_key, "Content-Length: 1x\r\n", deletion, 400},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        tls_session session;
        ASSERT_TRUE(session.connected());
        ASSERT_TRUE(session.send("POST " + c.target + " HTTP/1.1\r\nHost: ferncove.net\r\n" +
                                 "Authorization: Bearer " + c.key + "\r\n" + c.headers +
                                 "Content-Type: multipart/form-data; boundary=b\r\n\r\n" + c.body));
        bool ended = false;
        const std::string answer = session.read_to_end(ended);
        EXPECT_TRUE(ended) << "the connection was left open";
        EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 " + std::to_string(c.status) + " "));
        EXPECT_THAT(answer, ::testing::HasSubstr("\r\nConnection: close\r\n"));
        EXPECT_EQ(count_of(answer, "HTTP/1.1 "), 1u) << answer;
        EXPECT_TRUE(std::filesystem::exists(files_of("alpha") / "index.html"));
    }
    EXPECT_THAT(list(alpha_key).paths, ::testing::ElementsAre("index.html"));

    // The preview takes no body: one with a request in it is dropped too.
    held_connection preview(preview_port, "GET / HTTP/1.1\r\nHost: alpha.localhost\r\n"
                                          "Content-Length: 36\r\n\r\n"
                                          "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(preview.connected());
    const std::string page = read_until_closed(preview);
    EXPECT_THAT(page, ::testing::StartsWith("HTTP/1.1 200 "));
    EXPECT_THAT(page, ::testing::HasSubstr("\r\nConnection: close\r\n"));
    EXPECT_EQ(count_of(page, "HTTP/1.1 "), 1u) << page;
}

// An API connection carries one request after another, and a refused
// one's connection no other (above): the first answer keeps the connection
// open, and only the request that asks for it has its connection closed.
TEST_F(load_test, AnApiConnectionCarriesRequestAfterRequest) {
    tls_session session;
    ASSERT_TRUE(session.connected());
    const std::string info = "GET /api/info?sitename=alpha HTTP/1.1\r\nHost: ferncove.net\r\n";
    ASSERT_TRUE(session.send(info + "\r\n"));
    const std::string first = session.read_until("}}");
    EXPECT_THAT(first, ::testing::StartsWith("HTTP/1.1 200 "));
    EXPECT_THAT(first, ::testing::Not(::testing::HasSubstr("Connection: close")));
    ASSERT_TRUE(session.send(info + "Connection: close\r\n\r\n"));
    bool ended = false;
    const std::string second = session.read_to_end(ended);
    EXPECT_TRUE(ended);
    EXPECT_THAT(second, ::testing::HasSubstr("HTTP/1.1 200 "));
    EXPECT_EQ(count_of(first + second, "HTTP/1.1 "), 2u);
}

TEST_F(load_test, SlowClientsKeepNoOneWaiting) {
    // Limits long enough that no slow client here is cut off by them.
    emulator->stop(SIGTERM);
    emulator.reset();
    start_serving({"--stall-seconds", "3600", "--request-seconds", "3600"});
    // A file far larger than what the sockets between server and client
    // can hold, so that a server writing it for a reader that has stopped
    // reading waits for that reader.
    const uint64_t size = uint64_t{32} << 20;
    {
        std::string block(1 << 20, '\0');
        std::ofstream big(files_of("alpha") / "big.bin", std::ios::binary);
        for (uint64_t written = 0; written < size; written += block.size()) {
            for (size_t i = 0; i < block.size(); ++i)
                block[i] = static_cast<char>((written + i) % 251);
            big.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    const std::string tail_expected = [&] {
        std::string tail;
        for (uint64_t at = size - 64; at < size; ++at)
            tail += static_cast<char>(at % 251);
        return tail;
    }();

    // Sixteen readers that start on the file and then read nothing more.
    std::vector<std::unique_ptr<slow_reader>> readers;
    for (int i = 0; i < 16; ++i)
        readers.push_back(std::make_unique<slow_reader>(
            preview_port, "GET /big.bin HTTP/1.1\r\nHost: alpha.localhost:" +
                              std::to_string(preview_port) + "\r\n\r\n"));
    for (auto &reader : readers)
        ASSERT_TRUE(reader->start());
    // Sixteen key holders that send the start of an upload and then stop.
    std::vector<std::unique_ptr<tls_session>> holders;
    std::vector<std::string> bodies;
    for (int i = 0; i < 16; ++i) {
        const std::string name = "held-" + std::to_string(i) + ".bin";
        bodies.push_back("--fErN\r\nContent-Disposition: form-data; name=\"" + name +
                         "\"; filename=\"x\"\r\n\r\n" + std::string(100000, 'h') +
                         "\r\n--fErN--\r\n");
        holders.push_back(std::make_unique<tls_session>());
        ASSERT_TRUE(holders.back()->connected());
        ASSERT_TRUE(holders.back()->send(
            "POST /api/upload HTTP/1.1\r\nHost: ferncove.net\r\nAuthorization: Bearer " +
            alpha_key + "\r\nContent-Type: multipart/form-data; boundary=fErN\r\n" +
            "Content-Length: " + std::to_string(bodies.back().size()) + "\r\n\r\n" +
            bodies.back().substr(0, 100)));
    }

    // A listing and a small page are answered while all of them hold on.
    const http_answer listed = raw_request("/api/list", alpha_key, {}, [](CURL *handle) {
        curl_easy_setopt(handle, CURLOPT_TIMEOUT, 60L); // only against hanging
    });
    EXPECT_EQ(listed.status, 200);
    std::string page;
    EXPECT_EQ(preview_get("/", {}, &page), 200);
    EXPECT_EQ(page, "<h1>alpha</h1>");
    for (auto &holder : holders)
        EXPECT_TRUE(holder->quiet()) << "a key holder was answered or cut off";

    // None of them was cut off: each upload ends and is stored, each
    // reader gets the whole file.
    for (size_t i = 0; i < holders.size(); ++i) {
        ASSERT_TRUE(holders[i]->send(std::string_view(bodies[i]).substr(100)));
        EXPECT_THAT(holders[i]->read_until("\r\n\r\n"), ::testing::StartsWith("HTTP/1.1 200 "));
    }
    for (auto &reader : readers) {
        std::string tail;
        EXPECT_EQ(reader->finish(tail), size);
        EXPECT_EQ(tail, tail_expected);
    }
    for (int i = 0; i < 16; ++i)
        EXPECT_TRUE(
            std::filesystem::exists(files_of("alpha") / ("held-" + std::to_string(i) + ".bin")));
}

TEST_F(load_test, PreviewConnectionCarriesRequestsSentTogether) {
    // The second request arrives with the first: it is kept, once the
    // first is answered, for the next head.
    const held_connection connection(
        preview_port,
        "GET / HTTP/1.1\r\nHost: alpha.localhost\r\n\r\n"
        "GET /index.html HTTP/1.1\r\nHost: alpha.localhost\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(connection.connected());
    const std::string answers = read_until_closed(connection);
    EXPECT_EQ(count_of(answers, "HTTP/1.1 200 "), 2u) << answers;
    EXPECT_EQ(count_of(answers, "<h1>alpha</h1>"), 2u);
}

TEST_F(load_test, RequestTimeEndsAnAnswerReadTooSlowly) {
    // A reader that always takes a little, so that no read stalls, but
    // would take far longer than the bound on one request for the whole
    // (at most 64 KiB each 20 ms: over 10 s for the file).
    emulator->stop(SIGTERM);
    emulator.reset();
    start_serving({"--request-seconds", "1"});
    const uint64_t size = uint64_t{32} << 20;
    const std::filesystem::path big = files_of("alpha") / "big.bin";
    std::ofstream(big).close();
    std::filesystem::resize_file(big, size);
    const held_connection reader(preview_port,
                                 "GET /big.bin HTTP/1.1\r\nHost: alpha.localhost\r\n\r\n");
    ASSERT_TRUE(reader.connected());
    const timeval limit{60, 0}; // only so that a fault cannot hang the suite
    setsockopt(reader.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    uint64_t received = 0;
    for (char buffer[65536];;) {
        const ssize_t n = ::recv(reader.fd(), buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        received += static_cast<uint64_t>(n);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_LT(received, size) << "the whole file was sent";
    // Another request is served as before.
    EXPECT_EQ(preview_get("/"), 200);
}

TEST_F(load_test, ConnectionsFromOneAddressAreBounded) {
    emulator->stop(SIGTERM);
    emulator.reset();
    start_serving({"--connections-per-address", "2"});
    const std::string request =
        "GET / HTTP/1.1\r\nHost: alpha.localhost\r\nConnection: close\r\n\r\n";
    const held_connection first(preview_port, "", 7), second(preview_port, "", 7);
    // One more from that address is closed unanswered; one from another
    // address is served.
    const held_connection third(preview_port, request, 7), elsewhere(preview_port, request, 8);
    ASSERT_TRUE(first.connected() && second.connected() && third.connected() &&
                elsewhere.connected());
    EXPECT_EQ(read_until_closed(third), "");
    EXPECT_THAT(read_until_closed(elsewhere), ::testing::StartsWith("HTTP/1.1 200 "));
    EXPECT_TRUE(first.still_open());
    EXPECT_TRUE(second.still_open());
}

} // namespace
} // namespace emulator_test
