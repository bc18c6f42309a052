/*
 * ferncove: a client library for the Ferncove site hosting service.
 *
 * Every operation is one synchronous HTTPS request to https://ferncove.net.
 * A call blocks until the request has finished, failed or timed out: the
 * connection phase may take at most 10 seconds and the whole transfer at
 * most 60. Certificates and host names are always verified and redirects
 * are never followed.
 *
 * An answer's body may be at most 1 GiB (1,073,741,824 bytes), a fixed
 * limit of the library. A larger one ends the call with
 * FERNCOVE_ERR_TRANSFER: at once, when the answer declares its length, or
 * as soon as the body passes the limit, when it does not; what was
 * received is released. An answer of exactly 1 GiB is taken.
 *
 * Conventions
 * -----------
 * Result codes. Every operation returns an int32_t, one of FERNCOVE_OK and
 * the FERNCOVE_ERR_* codes below. Their values are fixed.
 *
 * Ownership. Records (ferncove_site_info, ferncove_filelist) are allocated
 * by the caller; the library fills their fields with heap memory that the
 * caller releases with the record's release function, which then clears
 * the record (pointers NULL, counts 0), so that releasing it again does
 * nothing. Answer texts handed out by ferncove_delete and ferncove_upload
 * are released with free().
 *
 * Out-parameters are written only when the call returns FERNCOVE_OK: on any
 * other result the record or text pointer is exactly as the caller left it.
 * Release functions accept NULL.
 *
 * Texts are zero-terminated byte strings; no character-set conversion is
 * made. Pointer arguments not described as "or NULL" must not be NULL.
 *
 * Answer texts. The block handed out holds every byte of the answer's body
 * followed by one zero byte, but no length comes with it: a caller reads
 * the text up to its first zero byte, so an answer holding a zero byte
 * reads as cut short there.
 *
 * Threads. The library keeps no state and shares nothing between calls, so
 * any number of threads may call it at once. libcurl initialises itself
 * process-wide on the first transfer; a program that starts several threads
 * at once should call curl_global_init() (or make one call) first.
 */
#ifndef FERNCOVE_H
#define FERNCOVE_H

#include <stddef.h>
#include <stdint.h>

#define FERNCOVE_VERSION_MAJOR 0
#define FERNCOVE_VERSION_MINOR 1
#define FERNCOVE_VERSION_PATCH 0

#if defined(FERNCOVE_BUILDING) && defined(__GNUC__)
#define FERNCOVE_API __attribute__((visibility("default")))
#else
#define FERNCOVE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
#define FERNCOVE_OK 0
/* No transfer handle could be created, or memory ran out. */
#define FERNCOVE_ERR_RESOURCES 1
/* The request could not be made or completed (address, connection, TLS,
 * time-out, an answer cut short or larger than 1 GiB), the API key holds a
 * control byte, an upload's local file or destination name cannot be used
 * (unsent), or (site information, listing, deletion) the service answered
 * with an HTTP status of 400 or above. */
#define FERNCOVE_ERR_TRANSFER 2
/* Site information, listing: the answer is not valid JSON. */
#define FERNCOVE_ERR_NOT_JSON 3
/* Upload: no usable API key (NULL, empty, or holding a control byte). */
#define FERNCOVE_ERR_NO_KEY 3
/* Site information, listing: the answer is JSON but lacks what is needed. */
#define FERNCOVE_ERR_CONTENT 4

/* A site's public information. Every text may be NULL when the service did
 * not give it as a JSON text. */
typedef struct ferncove_site_info {
    char *sitename;
    int32_t hits; /* the low 32 bits of the service's count; 0 if absent */
    char *created_at;
    char *last_updated;
    char *domain;
    char **tags; /* tag_count entries, each a text or NULL; NULL if none */
    uint64_t tag_count;
} ferncove_site_info;

/* The paths of a site's files, in the service's order. */
typedef struct ferncove_filelist {
    char **paths; /* count entries, each a text or NULL; NULL if count is 0 */
    uint64_t count;
} ferncove_filelist;

/*
 * Fetches the public information of a site. No API key is sent.
 *
 * sitename: the site's name, percent-encoded into the query; NULL sends
 *           no query at all and "" an empty one (the service decides what
 *           either means).
 * info:     the record to fill.
 *
 * Returns FERNCOVE_OK and fills every field of *info, which the caller later
 * releases with ferncove_free_info(); or FERNCOVE_ERR_RESOURCES,
 * FERNCOVE_ERR_TRANSFER, FERNCOVE_ERR_NOT_JSON, or FERNCOVE_ERR_CONTENT when
 * the answer's "result" is not "success" or it has no "info" object.
 */
FERNCOVE_API int32_t ferncove_info(const char *sitename,
                                   ferncove_site_info *info);

/* Releases the contents of a record filled by ferncove_info(), not the
 * record itself, and sets every field to zero (texts NULL, hits and
 * tag_count 0), so that releasing it again does nothing. NULL does
 * nothing. */
FERNCOVE_API void ferncove_free_info(ferncove_site_info *info);

/*
 * Lists the files of the caller's site.
 *
 * api_key: the account's API key, sent as "Authorization: Bearer KEY"; NULL
 *          or "" sends no Authorization header. A key holding a byte below
 *          0x20 or 0x7F is refused with FERNCOVE_ERR_TRANSFER, unsent.
 * path:    a directory to list, or NULL for the whole site; it is
 *          percent-encoded into the query ("" asks with an empty value).
 * list:    the record to fill.
 *
 * Returns FERNCOVE_OK and fills *list, which the caller later releases with
 * ferncove_free_filelist(); a "files" member that is not an array gives
 * count 0, and an element without a text "path" gives a NULL entry. Or
 * FERNCOVE_ERR_RESOURCES, FERNCOVE_ERR_TRANSFER, FERNCOVE_ERR_NOT_JSON, or
 * FERNCOVE_ERR_CONTENT when the answer has no "files" member.
 */
FERNCOVE_API int32_t ferncove_list(const char *api_key, const char *path,
                                   ferncove_filelist *list);

/* Releases the contents of a record filled by ferncove_list(), not the
 * record itself, and sets paths to NULL and count to 0, so that releasing
 * it again does nothing. NULL does nothing. */
FERNCOVE_API void ferncove_free_filelist(ferncove_filelist *list);

/*
 * Deletes files from the caller's site in one form-encoded POST.
 *
 * api_key:   as for ferncove_list().
 * filenames: count paths on the site; NULL only when count is 0. Each is
 *            sent whole, percent-encoded, as one "filenames[]" field.
 * count:     the number of names; 0 sends a POST with an empty body.
 * response:  receives the service's answer text, unparsed.
 *
 * Returns FERNCOVE_OK and stores in *response the answer text (read up to
 * its first zero byte, see "Answer texts" above), which the caller
 * releases with free(); or FERNCOVE_ERR_RESOURCES or
 * FERNCOVE_ERR_TRANSFER (an HTTP status of 400 or above included, whose
 * answer is not handed on).
 */
FERNCOVE_API int32_t ferncove_delete(const char *api_key,
                                     const char *const *filenames,
                                     uint64_t count, char **response);

/*
 * Uploads local files to the caller's site in one multipart POST.
 *
 * api_key:     the account's API key; required.
 * local_paths: count paths of regular files to send; each must be readable
 *              now and stay in place until the call returns. The part's
 *              file name is the path's base name. Each is looked at as
 *              the call begins and opened again only while its part is
 *              sent (one file open at a time, however many are sent).
 * dest_names:  count names under which the site is to hold the files, at
 *              the same positions as local_paths. A name holding a double
 *              quote ("), CR or LF cannot be sent as given (a part's name
 *              would carry it escaped, and the site would hold the file
 *              under another name): it is refused, nothing sent.
 * count:       the number of files; 0 sends a form with no parts.
 * response:    receives the service's answer text, unparsed.
 *
 * Returns FERNCOVE_OK once the transfer completes, whatever the HTTP status:
 * the service's verdict is in the answer text stored in *response (read up
 * to its first zero byte, see "Answer texts" above), which the caller
 * releases with free(). Or FERNCOVE_ERR_NO_KEY (NULL, empty or control
 * bytes; nothing sent), FERNCOVE_ERR_RESOURCES, or FERNCOVE_ERR_TRANSFER,
 * also when a local path does not name a readable regular file or a
 * destination name holds a double quote, CR or LF (then nothing is created
 * or sent). A path that no longer leads to the file looked at (the same
 * device, inode and size) when its part is sent, or a file whose size
 * changes while it is sent, also gives FERNCOVE_ERR_TRANSFER: the request
 * is cut off before its end, so that the service stores none of it. A
 * file that was empty is sent empty without being opened again.
 */
FERNCOVE_API int32_t ferncove_upload(const char *api_key,
                                     const char *const *local_paths,
                                     const char *const *dest_names,
                                     uint64_t count, char **response);

#ifdef __cplusplus
}
#endif

#endif /* FERNCOVE_H */
