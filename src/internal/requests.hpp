// Site information told apart from an outage, uploads (from paths or open
// descriptors) and deletions with a choice of how their connection ends,
// for this project's own tools.
//
// Not part of the library's interface, like listing.hpp: nothing here is
// exported from libferncove.so, no header of it is installed, and it may
// change with any release.
//
// ferncove_info() is site_info() without the status, and ferncove_upload()
// and ferncove_delete() are these with the default request_options: one
// request runner, one set of transfer settings. With a connection_pool in
// the options, the tools' requests keep their connections between them.
#pragma once

#include <ferncove.h>

#include "internal/listing.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ferncove::internal {

// Connections kept between the requests made with it, for a program that
// makes many requests in a row (a push): each request borrows a libcurl
// handle of the pool, and with it the connection that handle kept from its
// request before, instead of making a connection, a TLS handshake and a
// TLS context anew. A handle is lent to one request at a time, so as many
// requests at once as a program runs make at most as many connections. A
// connection that has to be made resumes a TLS session another one of the
// pool agreed on, where the service allows. libcurl keeps a connection only
// after a whole exchange: one that ended in the middle of a request or of
// its answer is closed, never lent again. A kept connection the service has
// closed meanwhile is found dead when it is taken, or when a request sent
// on it gets nothing back, and the request is made again on a new one by
// libcurl itself. Requests with different settings that bear on their
// connection (reset_on_close, prefer_x25519) never share one.
//
// Safe to use from many threads at once. It must outlive every request
// made with it. Making one throws std::bad_alloc when libcurl cannot.
class connection_pool {
  public:
    connection_pool();
    ~connection_pool();
    connection_pool(const connection_pool &) = delete;
    connection_pool &operator=(const connection_pool &) = delete;

    struct kept;
    kept &parts() { return *kept_; }

  private:
    std::unique_ptr<kept> kept_;
};

// As ferncove_info(): the same request, result codes and record (to be
// released with ferncove_free_info() when the result is FERNCOVE_OK).
// `status` is set to the HTTP status the service answered with, 0 when no
// answer came: FERNCOVE_ERR_TRANSFER with a status of 400 or above is the
// service refusing the request (as for a site it does not have), with 0 a
// service that could not be reached. Throws nothing.
std::int32_t site_info(const char *sitename, ferncove_site_info &info, long &status) noexcept;

struct request_options {
    // The connection is reset when it is closed (SO_LINGER of 0) instead of
    // ended in order. A program that stops or is killed in the middle of a
    // request then leaves nothing behind to go on by itself: whatever of
    // the request its system still held unsent is dropped, so only a
    // request already wholly at the service can still take effect. Closing
    // after a whole answer changes nothing for that answer. When the
    // setting cannot be made on the connection, the request fails
    // (FERNCOVE_ERR_TRANSFER) unsent.
    bool reset_on_close = false;
    // An upload's body follows its head at once, without asking the
    // service first ("Expect: 100-continue", which libcurl sends for a body
    // of more than 1 MiB): one round trip less for each such request. The
    // service answers a refused request all the same, only after reading
    // the body.
    bool body_without_waiting = false;
    // The TLS key exchange prefers X25519, then the NIST curves, where the
    // system's default order puts a slower group first; a service that
    // offers none of these fails the handshake (FERNCOVE_ERR_TRANSFER).
    bool prefer_x25519 = false;
    // The pool whose connections the request uses; none: a connection of
    // its own, closed when it ends, as the exported functions make theirs.
    connection_pool *connections = nullptr;
};

// As site_info() and list_entries(), with the options' connections.
std::int32_t site_info(const char *sitename, const request_options &options,
                       ferncove_site_info &info, long &status) noexcept;
std::int32_t list_entries(const char *api_key, const char *path, const request_options &options,
                          std::vector<listed_entry> &entries) noexcept;

// As ferncove_upload(): the same request, checks and result codes
// (FERNCOVE_OK, FERNCOVE_ERR_RESOURCES, FERNCOVE_ERR_TRANSFER,
// FERNCOVE_ERR_NO_KEY). On FERNCOVE_OK `answer` is the service's whole
// answer, zero bytes included; on any other result it is left as it was.
// Throws nothing.
std::int32_t upload(const char *api_key, const char *const *local_paths,
                    const char *const *dest_names, std::uint64_t count,
                    const request_options &options, std::string &answer) noexcept;

// One file of an upload from a descriptor the caller holds open.
struct open_upload {
    int fd = -1;                     // a regular file open for reading
    const char *dest_name = nullptr; // the part's name: where the site keeps the file
    const char *file_name = nullptr; // the part's file name (ferncove_upload: the base name)
};

// As upload(), with each file read from its descriptor (pread(2) from
// offset 0; the descriptor's own offset is left alone, and it is not
// closed) instead of from a path: no path is opened, so what is sent is
// the open file whatever becomes of its name. Each part is the file's
// size as fstat(2) gives it when the call starts, and what it sends is
// exactly that many bytes, read while the request goes. A file that is
// then shorter, or has a byte past that size when its last byte is read,
// fails the request (FERNCOVE_ERR_TRANSFER) in the middle of its body, so
// that the service stores nothing of it; it is never sent cut to the old
// size or padded. What this cannot see is bytes written over in place
// without a change of size: a caller that must know compares the file's
// identity (device, inode, size, times) before and after the call. An
// empty file is sent empty without being read.
//
// A descriptor that is not an open regular file, a file_name of null, or
// a dest_name that upload() refuses fails the call (FERNCOVE_ERR_TRANSFER)
// before anything is sent; a regular file not open for reading fails it
// (the same) when its part is read. Throws nothing.
std::int32_t upload(const char *api_key, const open_upload *files, std::uint64_t count,
                    const request_options &options, std::string &answer) noexcept;

// As ferncove_delete(), with `answer` as for upload().
std::int32_t delete_files(const char *api_key, const char *const *names, std::uint64_t count,
                          const request_options &options, std::string &answer) noexcept;

} // namespace ferncove::internal
