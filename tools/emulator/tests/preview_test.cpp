// The read-only preview: sites pushed through the API, then fetched over
// plain HTTP from their own origins, http://NAME.localhost:PORT/.
#include "fixture.hpp"

#include "curl_owners.hpp"
#include "ferncove.h"
#include "http/preview.hpp"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <sstream>

namespace emulator_test {
namespace {

namespace fs = std::filesystem;
using ferncove_support::easy_ptr;
using ferncove_support::slist_ptr;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

struct page {
    long status = 0;
    std::string content_type;
    std::string location;
    std::string body;
};

size_t gather(char *data, size_t size, size_t count, void *body) {
    static_cast<std::string *>(body)->append(data, size * count);
    return size * count;
}

constexpr char png_bytes[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR";
const std::string png(png_bytes, sizeof png_bytes - 1);

class preview_test : public emulator_fixture {
  protected:
    void SetUp() override {
        fs::create_directory(scratch());
        start({"--add-site", "alpha", "--add-site", "beta", "--add-site", "Gamma", "--preview-port",
               "0"});
        alpha_key = key_in(state() / "keys" / "alpha.key");
        beta_key = key_in(state() / "keys" / "beta.key");
        static const std::string announcement = "preview http://127.0.0.1:";
        for (const auto &line : emulator->early_lines()) {
            if (line.rfind(announcement, 0) == 0)
                port = std::stoi(line.substr(announcement.size()));
        }
        ASSERT_NE(port, 0) << "no preview line";
        ASSERT_EQ(upload(alpha_key,
                         {{"index.html", "<h1>alpha</h1>"},
                          {"css/site.css", "h1 { color: red }"},
                          {"images/logo.png", png},
                          {"docs/index.html", "docs"},
                          {"docs/guide.txt", "guide"},
                          {"data.unknownext", "x"}},
                         scratch())
                      .code,
                  FERNCOVE_OK);
        ASSERT_EQ(
            upload(beta_key, {{"index.html", "<h1>beta</h1>"}, {"only-beta.txt", "b"}}, scratch())
                .code,
            FERNCOVE_OK);
    }

    // A request to the preview for this host name, sent to 127.0.0.1; the
    // target goes as it is, unnormalised.
    page fetch(const std::string &host, const std::string &target,
               const char *method = "GET") const {
        easy_ptr handle(curl_easy_init());
        const std::string origin = host + ":" + std::to_string(port);
        const std::string address = "http://" + origin + target;
        slist_ptr resolve(curl_slist_append(nullptr, (origin + ":127.0.0.1").c_str()));
        page answer;
        curl_easy_setopt(handle.get(), CURLOPT_URL, address.c_str());
        curl_easy_setopt(handle.get(), CURLOPT_RESOLVE, resolve.get());
        curl_easy_setopt(handle.get(), CURLOPT_PATH_AS_IS, 1L);
        if (std::string_view(method) == "HEAD")
            curl_easy_setopt(handle.get(), CURLOPT_NOBODY, 1L);
        else
            curl_easy_setopt(handle.get(), CURLOPT_CUSTOMREQUEST, method);
        curl_easy_setopt(handle.get(), CURLOPT_TIMEOUT, 30L);
        curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, gather);
        curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &answer.body);
        if (curl_easy_perform(handle.get()) != CURLE_OK)
            return answer;
        curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &answer.status);
        const char *type = nullptr;
        if (curl_easy_getinfo(handle.get(), CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type)
            answer.content_type = type;
        const char *location = nullptr;
        if (curl_easy_getinfo(handle.get(), CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
            location)
            answer.location = location;
        return answer;
    }

    page alpha(const std::string &target) const { return fetch("alpha.localhost", target); }

    // The listing's text as the API answers it.
    std::string list_text() const { return raw_get("/api/list", alpha_key).text; }

    int port = 0;
};

// What the curl command prints with -i: the answer's head, then its body.
std::string curl_command(const std::vector<std::string> &arguments) {
    // -q first: no ~/.curlrc; and no proxy, whatever the environment says.
    std::string command = "curl -q --noproxy '*' --silent --show-error --include --max-time 60";
    for (const auto &argument : arguments)
        command += " '" + argument + "'"; // the tests' own words: no quote in them
    std::string printed;
    if (FILE *out = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t got = 0;
        while ((got = fread(buffer, 1, sizeof buffer, out)) > 0)
            printed.append(buffer, got);
        pclose(out);
    }
    return printed;
}

TEST_F(preview_test, ARangeIsIgnoredAndTheWholeFileServed) {
    // No answer is ever partial: whatever Range asks, satisfiable, past
    // the end, several parts or malformed, the whole content comes as 200
    // with no Content-Range and "Accept-Ranges: none"; HEAD alike. Asked by Debian's curl command,
    // of the preview and of the API (a listing, over TLS, checked).
    const std::string origin = "alpha.localhost:" + std::to_string(port);
    const std::string listing = list_text();
    const struct {
        std::vector<std::string> arguments;
        std::string body;
    } targets[] = {
        {{"--resolve", origin + ":127.0.0.1", "http://" + origin + "/docs/guide.txt"}, "guide"},
        {{"--cacert", emulator->ca_file().string(), "--connect-to",
          "ferncove.net:443:127.0.0.1:" + std::to_string(emulator->port()), "--header",
          "Authorization: Bearer " + alpha_key, "https://ferncove.net/api/list"},
         listing},
    };
    for (const auto &target : targets) {
        for (const char *range : {"0-1", "10-20", "0-,5-", "-2", "1-", "x-y"}) {
            for (const bool head : {false, true}) {
                SCOPED_TRACE(target.arguments.back() + (head ? " HEAD " : " GET ") + range);
                std::vector<std::string> arguments = target.arguments;
                arguments.insert(arguments.begin(),
                                 {"--header", std::string("Range: bytes=") + range});
                if (head)
                    arguments.insert(arguments.begin(), "--head");
                const std::string printed = curl_command(arguments);
                EXPECT_THAT(printed, StartsWith("HTTP/1.1 200 OK\r\n"));
                EXPECT_THAT(printed, HasSubstr("\r\nContent-Length: " +
                                               std::to_string(target.body.size()) + "\r\n"));
                EXPECT_THAT(printed, Not(HasSubstr("Content-Range")));
                // Nor does any answer offer ranges it would not serve.
                EXPECT_THAT(printed, HasSubstr("\r\nAccept-Ranges: none\r\n"));
                EXPECT_THAT(printed, Not(HasSubstr("Accept-Ranges: bytes")));
                EXPECT_THAT(printed, EndsWith("\r\n\r\n" + (head ? "" : target.body)));
            }
        }
    }
}

TEST_F(preview_test, ServesEachSiteAtItsOwnOrigin) {
    struct served {
        std::string target, type, body;
    };
    const std::vector<served> cases{
        {"/", "text/html; charset=utf-8", "<h1>alpha</h1>"},
        {"/index.html", "text/html; charset=utf-8", "<h1>alpha</h1>"},
        {"/css/site.css", "text/css; charset=utf-8", "h1 { color: red }"},
        {"/images/logo.png", "image/png", png},
        {"/docs/", "text/html; charset=utf-8", "docs"},
        {"/docs/guide.txt", "text/plain; charset=utf-8", "guide"},
        {"/data.unknownext", "application/octet-stream", "x"},
        {"/css/site.css?v=2", "text/css; charset=utf-8", "h1 { color: red }"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        const page got = alpha(c.target);
        EXPECT_EQ(got.status, 200);
        EXPECT_EQ(got.content_type, c.type);
        EXPECT_EQ(got.body, c.body);
    }
    const page beta = fetch("beta.localhost", "/");
    EXPECT_EQ(beta.status, 200);
    EXPECT_EQ(beta.body, "<h1>beta</h1>");
    // Host names are compared without regard to case; browsers send them in
    // lower case.
    EXPECT_EQ(fetch("ALPHA.localhost", "/index.html").body, "<h1>alpha</h1>");
    std::ofstream(files_of("Gamma") / "index.html") << "gamma";
    EXPECT_EQ(fetch("gamma.localhost", "/").body, "gamma");
}

TEST_F(preview_test, AFolderWithoutItsSlashIsRedirected) {
    const page got = alpha("/docs");
    EXPECT_EQ(got.status, 301);
    EXPECT_EQ(got.location, "http://alpha.localhost:" + std::to_string(port) + "/docs/");
    ASSERT_EQ(upload(alpha_key, {{"my docs/index.html", "spaced"}}, scratch()).code, FERNCOVE_OK);
    const page spaced = alpha("/my%20docs");
    EXPECT_EQ(spaced.status, 301);
    EXPECT_EQ(spaced.location, "http://alpha.localhost:" + std::to_string(port) + "/my%20docs/");
    EXPECT_EQ(alpha("/my%20docs/").body, "spaced");
}

TEST_F(preview_test, ShowsNothingElse) {
    fs::create_directories(files_of("alpha") / "empty");
    struct refused {
        std::string host, target;
        long status;
    };
    const std::vector<refused> cases{
        {"alpha.localhost", "/missing.html", 404},
        {"alpha.localhost", "/only-beta.txt", 404}, // another site's file
        {"alpha.localhost", "/css/", 404},          // a folder without index.html
        {"alpha.localhost", "/empty/", 404},
        {"alpha.localhost", "/index.html/", 404}, // a file taken for a folder
        {"alpha.localhost", "/../site.json", 400},
        {"alpha.localhost", "/docs/../../site.json", 400},
        {"alpha.localhost", "/%2e%2e/site.json", 400},
        {"alpha.localhost", "/docs/..%2f..%2fsite.json", 400},
        {"alpha.localhost", "/./index.html", 400},
        {"alpha.localhost", "//index.html", 400},
        {"alpha.localhost", "/docs//guide.txt", 400},
        {"alpha.localhost", "/index.html%00.png", 400},
        {"alpha.localhost", "/a%5cb", 400},
        {"nosuchsite.localhost", "/", 404},
        {"alpha.beta.localhost", "/", 404},
        {"attacker.example", "/index.html", 404}, // a name made to point at loopback
        {"127.0.0.1", "/index.html", 404},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host + c.target);
        const page got = fetch(c.host, c.target);
        EXPECT_EQ(got.status, c.status);
        EXPECT_THAT(got.body, ::testing::Not(::testing::HasSubstr("alpha")));
    }
    // The log shows a request's bytes escaped, never raw.
    EXPECT_THAT(file_content(log_file()),
                ::testing::HasSubstr("preview GET alpha.localhost:" + std::to_string(port) +
                                     " /index.html\\x00.png 400\n"));
}

// The preview's log lines escape as the API's do: controls and broken
// UTF-8 as \xHH, a well-formed name as it was given.
TEST_F(preview_test, ItsLogEscapesAsTheApisDoes) {
    EXPECT_EQ(alpha("/caf%C3%A9%1B%FF.html").status, 400); // a control in the name
    EXPECT_THAT(file_content(log_file()),
                ::testing::HasSubstr("preview GET alpha.localhost:" + std::to_string(port) +
                                     " /caf\xC3\xA9\\x1B\\xFF.html 400\n"));
}

TEST_F(preview_test, IsReadOnly) {
    for (const char *method : {"POST", "PUT", "DELETE"}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(fetch("alpha.localhost", "/index.html", method).status, 405);
    }
    EXPECT_EQ(file_content(files_of("alpha") / "index.html"), "<h1>alpha</h1>");
    const page head = fetch("alpha.localhost", "/index.html", "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(head.body, "");
}

TEST_F(preview_test, ItsOwnAddressListsTheSites) {
    const page index = fetch("127.0.0.1", "/");
    EXPECT_EQ(index.status, 200);
    const std::string origin = ".localhost:" + std::to_string(port) + "/";
    EXPECT_THAT(index.body, ::testing::HasSubstr("href=\"http://alpha" + origin + "\""));
    EXPECT_THAT(index.body, ::testing::HasSubstr("href=\"http://beta" + origin + "\""));
}

// Each site on a port of its own, at the loopback names: an address that
// any client opens, with no host name to resolve and no Host header to set.
TEST_F(preview_test, EachSiteHasAPortOfItsOwnThatAnyClientOpens) {
    std::map<std::string, std::pair<std::string, std::string>> announced; // own, NAME.localhost
    for (const auto &line : emulator->early_lines()) {
        std::istringstream words(line);
        std::string word, site, own, localhost;
        if (words >> word >> site >> own >> localhost && word == "site-preview")
            announced[site] = {own, localhost};
    }
    ASSERT_EQ(announced.size(), 3u);
    const std::string port_text = std::to_string(port);
    EXPECT_EQ(announced["alpha"].second, "http://alpha.localhost:" + port_text + "/");
    EXPECT_EQ(announced["Gamma"].second, "http://gamma.localhost:" + port_text + "/");
    const std::string alpha_own = announced["alpha"].first;
    const std::string beta_own = announced["beta"].first;
    ASSERT_THAT(alpha_own, StartsWith("http://127.0.0.1:"));
    ASSERT_NE(alpha_own, beta_own);
    std::string alpha_port = alpha_own.substr(std::string("http://127.0.0.1:").size());
    alpha_port.pop_back(); // the address's closing slash
    struct asked {
        std::vector<std::string> arguments;
        std::string status, body; // body: how the answer ends
    };
    const std::vector<asked> cases{
        {{alpha_own}, "200 OK", "<h1>alpha</h1>"},
        {{alpha_own + "css/site.css"}, "200 OK", "h1 { color: red }"},
        {{alpha_own + "docs/"}, "200 OK", "docs"},
        {{"http://localhost:" + alpha_port + "/"}, "200 OK", "<h1>alpha</h1>"},
        {{beta_own}, "200 OK", "<h1>beta</h1>"},
        {{beta_own + "only-beta.txt"}, "200 OK", "b"},
        {{alpha_own + "only-beta.txt"}, "404 Not Found", "Not found\n"}, // another site's
        {{alpha_own + "%2e%2e/site.json"}, "400 Bad Request", "Bad request\n"},
        // A site's port shows that site alone, and nothing to a name made to
        // point at loopback.
        {{"--header", "Host: beta.localhost:" + alpha_port, alpha_own},
         "404 Not Found",
         "No such site here\n"},
        {{"--header", "Host: attacker.example", alpha_own}, "404 Not Found", "No such site here\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments.front() + " " + c.arguments.back());
        const std::string printed = curl_command(c.arguments);
        EXPECT_THAT(printed, StartsWith("HTTP/1.1 " + c.status + "\r\n"));
        EXPECT_THAT(printed, EndsWith("\r\n\r\n" + c.body));
    }
    const std::string docs = curl_command({alpha_own + "docs"});
    EXPECT_THAT(docs, StartsWith("HTTP/1.1 301 "));
    EXPECT_THAT(docs, HasSubstr("\r\nLocation: /docs/\r\n"));
    // The page of links at the preview's own address names both addresses.
    const std::string index = curl_command({"http://127.0.0.1:" + port_text + "/"});
    EXPECT_THAT(index, HasSubstr("href=\"" + alpha_own + "\""));
    EXPECT_THAT(index, HasSubstr("href=\"" + announced["alpha"].second + "\""));
}

// Whatever was placed in the state folder behind the emulator's back: no
// link is followed at any level and no special file is opened.
TEST_F(preview_test, FollowsNoLinkAndOpensNoSpecialFile) {
    const fs::path outside = folder.path() / "outside";
    fs::create_directories(outside / "inner");
    std::ofstream(outside / "secret.html") << "secret";
    std::ofstream(outside / "index.html") << "secret";
    std::ofstream(outside / "inner" / "index.html") << "secret";
    const fs::path files = files_of("alpha");
    fs::create_symlink(outside / "secret.html", files / "file-link.html");
    fs::create_directory_symlink(outside / "inner", files / "folder-link");
    fs::create_symlink(outside / "secret.html", files / "docs" / "index.html.link");
    ASSERT_EQ(mkfifo((files / "pipe.html").c_str(), 0644), 0);
    for (const char *target :
         {"/file-link.html", "/folder-link/", "/folder-link/index.html", "/pipe.html"}) {
        SCOPED_TRACE(target);
        const page got = alpha(target);
        EXPECT_EQ(got.status, 404);
        EXPECT_EQ(got.body.find("secret"), std::string::npos);
    }
    // A folder's index.html that is a link.
    fs::remove(files / "docs" / "index.html");
    fs::rename(files / "docs" / "index.html.link", files / "docs" / "index.html");
    EXPECT_EQ(alpha("/docs/").status, 404);

    // The site's files folder, then the site's own folder, made links.
    fs::rename(files, folder.path() / "real-files");
    fs::create_directory_symlink(outside, files);
    EXPECT_EQ(alpha("/secret.html").status, 404);
    EXPECT_EQ(alpha("/").status, 404);
    fs::remove(files);
    fs::rename(folder.path() / "real-files", files);
    const fs::path site = state() / "sites" / "alpha";
    fs::rename(site, folder.path() / "real-site");
    fs::create_directory_symlink(folder.path() / "real-site", site);
    EXPECT_EQ(alpha("/index.html").status, 404);
    fs::remove(site);
    fs::rename(folder.path() / "real-site", site);
    EXPECT_EQ(alpha("/index.html").status, 200);
}

TEST(content_types, ComeFromTheExtension) {
    using ferncove_emulator::content_type_for;
    EXPECT_EQ(content_type_for("index.HTML"), "text/html; charset=utf-8");
    EXPECT_EQ(content_type_for("a/b.svg"), "image/svg+xml");
    EXPECT_EQ(content_type_for("app.mjs"), "text/javascript; charset=utf-8");
    EXPECT_EQ(content_type_for("font.woff2"), "font/woff2");
    EXPECT_EQ(content_type_for("no-extension"), "application/octet-stream");
    EXPECT_EQ(content_type_for("dir.css/file"), "application/octet-stream");
    EXPECT_EQ(content_type_for(".htaccess"), "application/octet-stream");
}

} // namespace
} // namespace emulator_test
