/* Linked with the steering but without its export option: it must stop at
 * start, before main, saying why. */
#include <stdio.h>

int main(void) {
    puts("started with its steering out of force");
    return 0;
}
