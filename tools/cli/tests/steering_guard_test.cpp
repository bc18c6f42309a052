// The tool refuses to run with the steering variables set and no preload
// taking its transfers; anything else goes on.
#include "base/steering_guard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ferncove_cli;

namespace {

struct guard_case {
    const char *connect_to;
    const char *cainfo;
    const char *ld_preload;
    bool in_force;
    const char *refusal; // null: the tool goes on
};

TEST(SteeringGuard, RefusesOnlyAHalfSetEnvironment) {
    const std::string refused_route =
        "FERNCOVE_CONNECT_TO is set but the steering preload is not loaded (LD_PRELOAD=): "
        "refusing to contact the real service";
    const std::vector<guard_case> cases = {
        {nullptr, nullptr, nullptr, false, nullptr},
        {"", "", nullptr, false, nullptr},
        {"127.0.0.1:8443", "/ca.pem", "/lib/steer.so", true, nullptr},
        {"127.0.0.1:8443", nullptr, nullptr, true, nullptr},
        {"127.0.0.1:8443", nullptr, nullptr, false, refused_route.c_str()},
        {"127.0.0.1:8443", "/ca.pem", nullptr, false, refused_route.c_str()},
        {"127.0.0.1:8443", "", "", false, refused_route.c_str()},
        {nullptr, "/ca.pem", nullptr, false,
         "FERNCOVE_CAINFO is set but the steering preload is not loaded (LD_PRELOAD=): "
         "refusing to contact the real service"},
        // Loaded but not in force (behind libcurl, say), or some other
        // library: what LD_PRELOAD holds is named, terminal-safe.
        {"127.0.0.1:8443", nullptr, "/lib/libother.so", false,
         "FERNCOVE_CONNECT_TO is set but the steering preload is not loaded "
         "(LD_PRELOAD=/lib/libother.so): refusing to contact the real service"},
        {"127.0.0.1:8443", nullptr, "/x\033[2J.so", false,
         "FERNCOVE_CONNECT_TO is set but the steering preload is not loaded "
         "(LD_PRELOAD=\"/x\\033[2J.so\"): refusing to contact the real service"},
    };
    for (const guard_case &c : cases) {
        SCOPED_TRACE(std::string(c.connect_to ? c.connect_to : "(unset)") + " " +
                     (c.cainfo ? c.cainfo : "(unset)") + " in force " +
                     (c.in_force ? "yes" : "no"));
        const auto refusal = half_set_steering(c.connect_to, c.cainfo, c.ld_preload, c.in_force);
        if (c.refusal == nullptr)
            EXPECT_FALSE(refusal) << *refusal;
        else
            EXPECT_EQ(refusal.value_or("(none)"), c.refusal);
    }
}

// This test program links no steering.
TEST(SteeringGuard, NoPreloadHereIsNotInForce) {
    EXPECT_FALSE(steering_preload_in_force());
}

} // namespace
