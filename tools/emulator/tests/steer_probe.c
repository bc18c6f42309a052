/* Asks for a site's information and prints its hit count: run under the
 * steering preload, it reaches the emulator without knowing of it. */
#include "ferncove.h"

#include <stdio.h>

int main(int argc, char **argv) {
    ferncove_site_info info;
    int32_t rc;
    if (argc != 2)
        return 100;
    rc = ferncove_info(argv[1], &info);
    if (rc != FERNCOVE_OK)
        return (int)rc;
    printf("hits %d\n", (int)info.hits);
    ferncove_free_info(&info);
    return 0;
}
