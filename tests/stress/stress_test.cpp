// Many threads making every operation at once against one local server.
// Each answer names what its own request asked for, so a call that got
// another thread's answer, or a torn one, is caught. Runs a bounded number
// of calls and exits 0 only if every one of them succeeded with the
// expected content.
//   ferncove_stress [threads] [calls per thread]
#include "answers.hpp"
#include "certs.hpp"
#include "steering.hpp"

#include <curl/curl.h>
#include <ferncove.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace ferncove_test;
using ferncove_support::parse_cert;
using ferncove_support::parse_key;
using ferncove_support::pem_pair;
using ferncove_support::pkey_ptr;
using ferncove_support::x509_ptr;

namespace {

// Names are made of letters, digits and dashes only, so they need no JSON
// escaping in the answers below.
std::string info_answer(const std::string &site) {
    // The hit count is the length of the name, so the number too differs between names of
    // different length: "t3-c5" is answered with 5 hits and the single tag "t3-c5".
    return R"({"result":"success","info":{"sitename":")" + site + R"(","hits":)" +
           std::to_string(site.size()) + R"(,"tags":[")" + site + R"("]}})";
}

std::string list_answer(const std::string &path) {
    return R"({"result":"success","files":[{"path":")" + path + R"(/a"},{"path":")" + path +
           R"(/b"}]})";
}

std::string delete_answer(const httplib::Request &request) {
    std::string names = "deleted:";
    // Form fields with the same key keep the order in which they were sent, and check_delete
    // relies on that order.
    const auto [first, last] = request.params.equal_range("filenames[]");
    for (auto it = first; it != last; ++it)
        names += it->second + ",";
    return names;
}

std::string upload_answer(const httplib::Request &request) {
    std::string parts = "uploaded:";
    for (const auto &[name, part] : request.files)
        parts += name + "=" + part.content + ",";
    return parts;
}

// Answers the four operations over TLS on a free local port, building each answer from the request
// alone. The constructor returns once the server is running and transfers are routed to it; the
// destructor stops it, so every caller must be done by then.
class echo_server {
  public:
    echo_server() : server_(make()) {
        // Without it each answer's second segment waits out the client's
        // delayed acknowledgement, and the threads would mostly sleep.
        server_->set_tcp_nodelay(true);
        // The handlers capture nothing and share no state, so requests served at the same time
        // need no lock and cannot mix their answers here.
        server_->Get("/api/info", [](const httplib::Request &request, httplib::Response &response) {
            response.set_content(info_answer(request.get_param_value("sitename")),
                                 "application/json");
        });
        server_->Get("/api/list", [](const httplib::Request &request, httplib::Response &response) {
            response.set_content(list_answer(request.get_param_value("path")), "application/json");
        });
        server_->Post("/api/delete",
                      [](const httplib::Request &request, httplib::Response &response) {
                          response.set_content(delete_answer(request), "text/plain");
                      });
        server_->Post("/api/upload",
                      [](const httplib::Request &request, httplib::Response &response) {
                          response.set_content(upload_answer(request), "text/plain");
                      });
        // Binding comes before the thread starts, so the port is known here and a failure can
        // still end the program with nothing to join. Exit code 2 keeps this apart from 1, which
        // means failed calls.
        const int port = server_->bind_to_any_port("127.0.0.1");
        if (port <= 0) {
            std::fprintf(stderr, "stress: cannot listen on 127.0.0.1\n");
            std::exit(2);
        }
        // listen_after_bind blocks until the server is stopped, hence a thread of its own.
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        steering::route_to(port);
    }
    ~echo_server() {
        // Stopping must come first: it makes listen_after_bind return, without which the join
        // would wait forever.
        server_->stop();
        thread_.join();
    }
    // The listening thread holds a pointer to this object, so it must stay where it was built.
    echo_server(const echo_server &) = delete;
    echo_server &operator=(const echo_server &) = delete;

  private:
    static std::unique_ptr<httplib::SSLServer> make() {
        // Steering changes only where a transfer connects, not the host name that TLS checks, so
        // the certificate has to be for ferncove.net and come from the CA that steered transfers
        // trust.
        const pem_pair pems = trusted_ca().issue({"ferncove.net", {"ferncove.net"}});
        return std::make_unique<httplib::SSLServer>([pems](SSL_CTX &ctx) {
            const x509_ptr cert = parse_cert(pems.cert_pem);
            const pkey_ptr key = parse_key(pems.key_pem);
            // The context takes its own references to both, so the local owners may release theirs
            // on return.
            return SSL_CTX_use_certificate(&ctx, cert.get()) == 1 &&
                   SSL_CTX_use_PrivateKey(&ctx, key.get()) == 1;
        });
    }

    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
};

bool check_info(const std::string &tag) {
    ferncove_site_info info{};
    if (ferncove_info(tag.c_str(), &info) != FERNCOVE_OK)
        return false;
    // Compared before the release below, which ends the life of these strings. The tag count is
    // tested before the first tag is read.
    const bool right = info.sitename != nullptr && info.sitename == tag &&
                       info.hits == static_cast<int32_t>(tag.size()) && info.tag_count == 1 &&
                       info.tags[0] != nullptr && info.tags[0] == tag;
    ferncove_free_info(&info);
    return right;
}

bool check_list(const std::string &tag) {
    ferncove_filelist list{};
    if (ferncove_list("key", tag.c_str(), &list) != FERNCOVE_OK)
        return false;
    // The count is tested first, so neither path is read from a shorter list.
    const bool right = list.count == 2 && list.paths[0] != nullptr && list.paths[1] != nullptr &&
                       list.paths[0] == tag + "/a" && list.paths[1] == tag + "/b";
    ferncove_free_filelist(&list);
    return right;
}

bool check_delete(const std::string &tag) {
    const std::string second = tag + "-2";
    const char *names[] = {tag.c_str(), second.c_str()};
    char *text = nullptr;
    if (ferncove_delete("key", names, 2, &text) != FERNCOVE_OK)
        return false;
    const answer_ptr answer(text);
    // For the tag "t1-c1" the expected text is "deleted:t1-c1,t1-c1-2,", which also shows that
    // both names arrived in order.
    return answer.get() == "deleted:" + tag + "," + second + ",";
}

bool check_upload(const std::string &tag) {
    // The process id and the tag keep threads, and runs side by side, from writing each other's
    // file.
    const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                       ("ferncove-stress-" + std::to_string(getpid()) + "-" + tag);
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before the upload reads it.
    std::ofstream(file) << "content of " << tag;
    const std::string local = file.string();
    const std::string dest = tag + ".txt";
    const char *locals[] = {local.c_str()};
    const char *dests[] = {dest.c_str()};
    char *text = nullptr;
    const int32_t code = ferncove_upload("key", locals, dests, 1, &text);
    const answer_ptr answer(text);
    // Removed before the result is judged, so a failed upload leaves no file either.
    std::filesystem::remove(file);
    // The code is tested first because the text may still be null after a failure, and a null
    // pointer must not be compared with a string.
    return code == FERNCOVE_OK && answer.get() == "uploaded:" + dest + "=content of " + tag + ",";
}

// Thread and index together make the tag unique within a run. Their sum picks the operation, so
// neighbouring threads start on different ones: thread 2 goes through delete, upload, info and
// list, then starts over.
bool call(int thread, int index) {
    const std::string tag = "t" + std::to_string(thread) + "-c" + std::to_string(index);
    switch ((thread + index) % 4) {
    case 0:
        return check_info(tag);
    case 1:
        return check_list(tag);
    case 2:
        return check_delete(tag);
    default:
        return check_upload(tag);
    }
}

int argument(int argc, char **argv, int position, int fallback) {
    return argc > position ? std::atoi(argv[position]) : fallback;
}

} // namespace

int main(int argc, char **argv) {
    // The defaults give 16 x 200 = 3200 calls, 800 of each operation.
    const int threads = argument(argc, argv, 1, 16);
    const int calls = argument(argc, argv, 2, 200);
    // libcurl's process-wide set-up is not safe to race: do it before the threads.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::atomic<long> failures{0};
    const auto start = std::chrono::steady_clock::now();
    {
        // Declared before the workers and in a block of its own: the server outlives every call,
        // and its thread has ended before libcurl is cleaned up.
        echo_server server;
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            // The thread number is copied because the loop goes on changing it; the failure
            // counter is shared and atomic.
            workers.emplace_back([t, calls, &failures] {
                for (int i = 0; i < calls; ++i) {
                    // Only the first few failures are worth reading.
                    if (!call(t, i) && ++failures <= 10)
                        std::fprintf(stderr, "stress: thread %d call %d failed\n", t, i);
                }
            });
        }
        for (auto &worker : workers)
            worker.join();
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("stress: %d threads x %d calls = %d calls, %ld failed, %.1f s\n", threads, calls,
                threads * calls, failures.load(), took.count());
    curl_global_cleanup();
    return failures == 0 ? 0 : 1;
}
