/*
 * Provides the emulator's own certificate, key and CA file below the state folder.
 * ensure_own_certificate() works out the three paths, tests what is there with is_usable() and has
 * make_certificate() replace the whole set if the test fails. Each replacement comes from a new
 * CA, so clients that trusted the earlier ca.pem need the new one.
 */
#include "net/tls_files.hpp"

#include "certs.hpp"
#include "files/file_reading.hpp"
#include "files/file_writing.hpp"

#include <openssl/x509.h>

#include <ctime>
#include <exception>

namespace ferncove_emulator {
namespace fs = std::filesystem;
namespace {

constexpr long day_s = 86400;
constexpr long validity_s = 365 * day_s;

tls_files own_files(const fs::path &state) {
    const fs::path folder = state / "tls";
    return {folder / "server.pem", folder / "server-key.pem", folder / "ca.pem"};
}

bool is_usable(const tls_files &files) {
    if (!fs::exists(files.cert) || !fs::exists(files.key) || !fs::exists(files.ca))
        return false;
    // Parsing is done for its exceptions too: a file that cannot be read or parsed counts as
    // unusable and leads to a new set instead of stopping the start.
    try {
        const auto cert = ferncove_support::parse_cert(read_file(files.cert));
        ferncove_support::parse_key(read_file(files.key));
        std::time_t tomorrow = std::time(nullptr) + day_s;
        // The result is positive only when the expiry lies after tomorrow; a time OpenSSL cannot
        // read gives 0 and counts as unusable.
        return X509_cmp_time(X509_get0_notAfter(cert.get()), &tomorrow) > 0;
    } catch (const std::exception &) {
        return false;
    }
}

// The CA's key is not kept: the emulator never issues a second certificate
// from it, it makes a new CA when it needs one.
void make_certificate(const tls_files &files) {
    const ferncove_support::certificate_authority ca("ferncove emulator CA");
    ferncove_support::cert_request request{"ferncove.net", {"ferncove.net"}};
    request.valid_until_s = validity_s;
    const ferncove_support::pem_pair leaf = ca.issue(request);
    constexpr fs::perms readable = fs::perms::owner_read | fs::perms::owner_write |
                                   fs::perms::group_read | fs::perms::others_read;
    fs::create_directories(files.cert.parent_path());
    replace_file(files.key, leaf.key_pem, fs::perms::owner_read | fs::perms::owner_write);
    replace_file(files.cert, leaf.cert_pem, readable);
    // Written last, so a first start cut short before this leaves no CA file and the next start
    // makes the set again.
    replace_file(files.ca, ca.cert_pem(), readable);
}

} // namespace

tls_files ensure_own_certificate(const fs::path &state) {
    const tls_files files = own_files(state);
    if (!is_usable(files))
        make_certificate(files);
    return files;
}

} // namespace ferncove_emulator
