#include <ferncove.h>

#include <stdio.h>

int main(void) {
    const char *names[] = {"index.html"};
    char *answer = NULL;
    ferncove_free_info(NULL);
    /* Refused before any transfer, so it runs without a network. */
    if (ferncove_upload("", names, names, 1, &answer) != FERNCOVE_ERR_NO_KEY) {
        fputs("unexpected result\n", stderr);
        return 1;
    }
    printf("ferncove %d.%d.%d\n", FERNCOVE_VERSION_MAJOR, FERNCOVE_VERSION_MINOR,
           FERNCOVE_VERSION_PATCH);
    return 0;
}
