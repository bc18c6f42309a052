#include "steering.hpp"

#include "certs.hpp"
#include "steer_control.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace ferncove_test {

const ferncove_support::certificate_authority &trusted_ca() {
    static const ferncove_support::certificate_authority ca("ferncove test CA");
    return ca;
}

namespace {

// Checked as the executable starts: the library binds curl_easy_perform to
// the first definition the dynamic linker finds, which must be the
// steering's in this executable (exported by the target's link option),
// or its transfers would go to the real host.
const bool steering_in_force = [] {
    ferncove_support::steer::take_over();
    if (dlsym(RTLD_DEFAULT, "curl_easy_perform") != reinterpret_cast<void *>(&curl_easy_perform)) {
        std::fprintf(stderr, "steering: the library's transfers would not pass through this "
                             "executable's steering; link it with ferncove_steering\n");
        std::abort();
    }
    return true;
}();

} // namespace

namespace steering {
void route_to(int port) {
    ferncove_support::steer::set_ca_pem(trusted_ca().cert_pem());
    ferncove_support::steer::set_route("127.0.0.1:" + std::to_string(port));
}
void fail_handle_creation(int count) {
    ferncove_support::steer::fail_handle_creation(count);
}
void before_next_transfer(std::function<void()> action) {
    ferncove_support::steer::before_next_transfer(std::move(action));
}
long transfers_started() {
    return ferncove_support::steer::transfers_started();
}
} // namespace steering

} // namespace ferncove_test
