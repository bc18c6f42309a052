// The steering of the tests' own transfers: a transfer is steered or it is
// refused, and never leaves for the service's real address.
#include "certs.hpp"
#include "curl_owners.hpp"
#include "steer_control.hpp"
#include "steering.hpp"
#include "tls_server.hpp"

#include <curl/curl.h>
#include <ferncove.h>
#include <gtest/gtest.h>

#include <string>

using namespace ferncove_test;
using ferncove_support::easy_ptr;
using ferncove_support::slist_ptr;

namespace {

size_t discard(char *, size_t size, size_t count, void *) {
    return size * count;
}

// A transfer for the service that routes and trusts by itself, straight to
// `server`: with steering that left unrouted transfers alone, it would
// reach the server.
CURLcode self_routed_transfer(const tls_server &server) {
    easy_ptr handle(curl_easy_init());
    const std::string route = "ferncove.net:443:127.0.0.1:" + std::to_string(server.port());
    slist_ptr connect_to(curl_slist_append(nullptr, route.c_str()));
    const std::string &ca = trusted_ca().cert_pem();
    curl_blob blob{const_cast<char *>(ca.data()), ca.size(), CURL_BLOB_COPY};
    curl_easy_setopt(handle.get(), CURLOPT_URL, "https://ferncove.net/api/info?sitename=alpha");
    curl_easy_setopt(handle.get(), CURLOPT_CONNECT_TO, connect_to.get());
    curl_easy_setopt(handle.get(), CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, discard);
    return curl_easy_perform(handle.get());
}

TEST(Steering, TransferWithoutARouteIsRefusedUnsent) {
    tls_server server;
    server.reply(200, R"({"result":"success","info":{}})");
    ferncove_support::steer::clear_route();
    const long before = steering::transfers_started();
    EXPECT_EQ(self_routed_transfer(server), CURLE_BAD_FUNCTION_ARGUMENT);
    ferncove_site_info info;
    EXPECT_EQ(ferncove_info("alpha", &info), FERNCOVE_ERR_TRANSFER);
    EXPECT_EQ(steering::transfers_started(), before + 2);
    EXPECT_TRUE(server.requests().empty());

    // Routed again, the same transfer goes through the steering to the server.
    steering::route_to(server.port());
    EXPECT_EQ(self_routed_transfer(server), CURLE_OK);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(Steering, MalformedRouteIsRefusedUnsent) {
    tls_server server;
    for (const char *route : {"", "127.0.0.1", "127.0.0.1:0", "[::1:8443", ":8443"}) {
        SCOPED_TRACE(route);
        ferncove_support::steer::set_route(route);
        EXPECT_EQ(self_routed_transfer(server), CURLE_BAD_FUNCTION_ARGUMENT);
    }
    EXPECT_TRUE(server.requests().empty());
    steering::route_to(server.port());
}

} // namespace
