/* The public header must compile as strict C99 and link from C. */
#include <ferncove.h>

#include <stdio.h>
#include <stdlib.h>

#if FERNCOVE_VERSION_MAJOR != EXPECTED_MAJOR || FERNCOVE_VERSION_MINOR != EXPECTED_MINOR || \
    FERNCOVE_VERSION_PATCH != EXPECTED_PATCH
#error "the header's version macros differ from the project version"
#endif

int main(void) {
    /* Initialising a pointer spelled out in full makes the compiler check the header's exact
       signature, const placement included, and makes the linker find each function. The casts to
       void further down only keep the pointers from being reported as unused. */
    int32_t (*const info)(const char *, ferncove_site_info *) = ferncove_info;
    int32_t (*const list)(const char *, const char *, ferncove_filelist *) = ferncove_list;
    int32_t (*const remove_files)(const char *, const char *const *, uint64_t, char **) =
        ferncove_delete;
    int32_t (*const upload)(const char *, const char *const *, const char *const *, uint64_t,
                            char **) = ferncove_upload;
    const char *names[] = {"a.html"};
    char *answer = NULL;
    int32_t code;

    /* Null is a valid argument to both free functions; getting past these two calls is the whole
       check. */
    ferncove_free_info(NULL);
    ferncove_free_filelist(NULL);

    /* No key: refused before anything is sent. */
    code = ferncove_upload(NULL, names, names, 1, &answer);
    /* Since answer starts as null, a non-null value here would mean the refused call wrote to its
       out-parameter. */
    if (code != FERNCOVE_ERR_NO_KEY || answer != NULL) {
        fprintf(stderr, "upload without a key gave %d\n", (int)code);
        return EXIT_FAILURE;
    }
    (void)info;
    (void)list;
    (void)remove_files;
    (void)upload;
    return EXIT_SUCCESS;
}
