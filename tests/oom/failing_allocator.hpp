// An allocator interposed in the test executable: malloc and its family,
// strdup and operator new are defined here and forward to the next
// allocator (glibc's, or the sanitizer's when one is linked in), so that
// every allocation of the library, libcurl, jansson and OpenSSL passes here.
//
// While armed on a thread, that thread's allocations are counted and the
// k-th one fails; other threads (the test server's) are never touched.
// Blocks made while armed are tracked until freed, by any thread, so that a
// test can see what a call left behind.
#pragma once

namespace ferncove_oom {

// Whose request the failed allocation was: the first frame of its stack
// past this allocator and the C and C++ runtimes.
enum class origin { library, curl, jansson, openssl, steering, unknown };
const char *name_of(origin who);

struct arming_report {
    long allocations = 0;    // allocations seen while armed
    bool failed_one = false; // the chosen allocation was reached and failed
    bool spared = false;     // it was reached, but spared (see spare_if)
    origin failed_origin = origin::unknown;
};

// A stack, innermost frame first, as the allocator sees it when it is about
// to fail an allocation.
struct stack_view {
    void *const *frames;
    int depth;
};
// Names the object (base name of the file) that holds a code address.
const char *object_name(void *address);
// Allocations whose stack `spared` accepts are counted but never failed:
// for faults of an outside library that would end the process (each one
// is reported). Null spares none.
void spare_if(bool (*spared)(stack_view));

// Arms the calling thread: its `fail_at`-th allocation from now fails
// (0: none fails, only counting).
void arm(long fail_at);
arming_report disarm();

// Blocks made while armed and not yet freed (by whichever thread), less
// those made by OpenSSL (its per-process and per-thread caches) and by the
// dynamic loader (a new thread's TLS, which glibc keeps with the thread's
// cached stack). OpenSSL's own leaks are LeakSanitizer's to find. With
// FERNCOVE_OOM_TRACE set, each block counted is printed with its stack.
long live_armed_blocks();

} // namespace ferncove_oom
