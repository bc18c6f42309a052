// The certificate the emulator presents for ferncove.net.
#pragma once

#include <filesystem>

namespace ferncove_emulator {

struct tls_files {
    std::filesystem::path cert;
    std::filesystem::path key;
    std::filesystem::path ca; // what clients are to trust
};

// The certificate in STATE/tls/, made there with its own CA on first start
// and made anew when it is missing or will expire within a day.
tls_files ensure_own_certificate(const std::filesystem::path &state);

} // namespace ferncove_emulator
