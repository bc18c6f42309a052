/*
 * Every interposed entry point takes the return address of its caller and passes it to a shared
 * helper. The helper makes sure the next allocator is known, lets counts_and_fails decide whether
 * this request is the one to refuse, forwards it, and records the result if the thread is armed.
 * Releases go the other way: the block leaves the tracking map first, then returns to the next
 * allocator. Arming state is per thread, while the map of tracked blocks and the sparing predicate
 * are shared by the process. The busy flag keeps the bookkeeping's own allocations out of both the
 * count and the map.
 */
#include "failing_allocator.hpp"

#include <dlfcn.h>
#include <execinfo.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_map>

namespace ferncove_oom {
namespace {

// ---------------------------------------------------------------------------
// The next allocator, found once. dlsym may itself allocate before the
// pointers are known: such early requests are served from a static arena,
// whose blocks are never given back.

using malloc_fn = void *(*)(size_t);
using calloc_fn = void *(*)(size_t, size_t);
using realloc_fn = void *(*)(void *, size_t);
using free_fn = void (*)(void *);
using memalign_fn = void *(*)(size_t, size_t);
using posix_memalign_fn = int (*)(void **, size_t, size_t);

struct next_allocator {
    malloc_fn malloc = nullptr;
    calloc_fn calloc = nullptr;
    realloc_fn realloc = nullptr;
    free_fn free = nullptr;
    memalign_fn memalign = nullptr;
    memalign_fn aligned_alloc = nullptr;
    posix_memalign_fn posix_memalign = nullptr;
};

next_allocator next;
// Per thread, so a nested malloc made by dlsym sees the lookup of its own thread and falls back to
// the arena instead of recursing into ready().
thread_local bool resolving = false;

alignas(std::max_align_t) char arena[64 * 1024];
size_t arena_used = 0;

bool in_arena(const void *p) {
    return p >= static_cast<const void *>(arena) &&
           p < static_cast<const void *>(arena + sizeof arena);
}

// Bumps arena_used by the size rounded up to the strictest fundamental alignment, so the next
// block starts aligned too: with an alignment of 16, a request for 20 bytes takes 32. Block sizes
// are not recorded, which reallocate has to allow for.
void *arena_allocate(size_t size) {
    const size_t step = (size + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
    if (step > sizeof arena - arena_used)
        return nullptr;
    void *block = arena + arena_used;
    arena_used += step;
    return block;
}

// Aborts on a missing symbol, so ready() never publishes a table with a null entry. The message
// goes through fputs with no formatting, as no working allocator can be assumed here.
template <typename Function> Function find(const char *name) {
    void *symbol = dlsym(RTLD_NEXT, name);
    if (symbol == nullptr) {
        std::fputs("failing allocator: next allocator not found\n", stderr);
        std::abort();
    }
    return reinterpret_cast<Function>(symbol);
}

// False while the lookup itself is under way on this thread.
bool ready() {
    // A non-null free pointer marks the whole table as filled, which holds because the lookups go
    // into a local copy that is assigned to next only after the last of them has succeeded.
    if (next.free != nullptr)
        return true;
    if (resolving)
        return false;
    resolving = true;
    next_allocator found;
    found.malloc = find<malloc_fn>("malloc");
    found.calloc = find<calloc_fn>("calloc");
    found.realloc = find<realloc_fn>("realloc");
    found.memalign = find<memalign_fn>("memalign");
    found.aligned_alloc = find<memalign_fn>("aligned_alloc");
    found.posix_memalign = find<posix_memalign_fn>("posix_memalign");
    found.free = find<free_fn>("free");
    next = found;
    resolving = false;
    return true;
}

// ---------------------------------------------------------------------------
// Stacks and whose they are

constexpr int most_frames = 32;
using frames = std::array<void *, most_frames>;

// Set while this allocator itself works (unwinding may allocate): such
// allocations are neither counted nor tracked.
thread_local bool busy = false;

// Returns the number of frames stored, at most 32; deeper stacks lose their outermost frames. It
// clears busy at the end rather than restoring it, so a caller that needs busy set must set it
// after this call.
int capture(frames &into) {
    busy = true;
    const int depth = backtrace(into.data(), most_frames);
    busy = false;
    return depth;
}

// Gives the file name after the last slash, such as "libcurl.so.4" for "/usr/lib/libcurl.so.4".
// The view points into the loader's own string, so nothing is allocated, and it stays valid while
// that object is loaded.
std::string_view object_of(void *address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr)
        return {};
    std::string_view path = info.dli_fname;
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool is_runtime(std::string_view object) {
    return starts_with(object, "libc.so") || starts_with(object, "libstdc++") ||
           starts_with(object, "libgcc_s") || starts_with(object, "ld-linux") ||
           starts_with(object, "libasan") || starts_with(object, "libubsan");
}

// Found from the address of a function defined here, so it names whichever object this allocator
// is linked into, whatever the test program is called.
const std::string_view &executable() {
    static const std::string_view name = object_of(reinterpret_cast<void *>(&capture));
    return name;
}

// Walks outwards from the innermost frame. For a stack of executable, executable, libc.so,
// libcurl, libferncove, the first loop passes two frames, the second one, and the answer is curl.
// Test code that calls malloc directly is passed over with the allocator's frames, since both lie
// in the same object; it shows up as steering only when a runtime frame stands between them.
origin origin_of(const frames &stack, int depth) {
    int i = 0;
    while (i < depth && object_of(stack[i]) == executable()) // this allocator
        ++i;
    while (i < depth && is_runtime(object_of(stack[i])))
        ++i;
    if (i == depth)
        return origin::unknown;
    const std::string_view object = object_of(stack[i]);
    if (starts_with(object, "libferncove"))
        return origin::library;
    if (starts_with(object, "libcurl"))
        return origin::curl;
    if (starts_with(object, "libjansson"))
        return origin::jansson;
    if (starts_with(object, "libcrypto") || starts_with(object, "libssl"))
        return origin::openssl;
    if (object == executable())
        return origin::steering;
    return origin::unknown;
}

// ---------------------------------------------------------------------------
// Arming, counting and the blocks made while armed

bool (*spared_by)(stack_view) = nullptr;

struct arming {
    bool spared = false;
    bool armed = false;
    long fail_at = 0;
    long allocations = 0;
    bool failed_one = false;
    frames failed_stack{};
    int failed_depth = 0;
};
thread_local arming state;
// Read once during static initialization, so changing the variable later in the process has no
// effect.
const bool trace_wanted = std::getenv("FERNCOVE_OOM_TRACE") != nullptr;

// An allocator for the tracking map that goes straight to the next
// allocator, so that tracking never counts, fails or tracks itself.
template <typename T> struct untracked_allocator {
    using value_type = T;
    untracked_allocator() = default;
    template <typename U> untracked_allocator(const untracked_allocator<U> &) {}
    T *allocate(size_t n) {
        void *block = next.malloc(n * sizeof(T));
        if (block == nullptr)
            throw std::bad_alloc();
        return static_cast<T *>(block);
    }
    void deallocate(T *block, size_t) { next.free(block); }
    bool operator==(const untracked_allocator &) const { return true; }
};

// Where a tracked block was asked for: the caller of the allocation
// function, and the whole stack when FERNCOVE_OOM_TRACE is set.
struct made_at {
    void *caller = nullptr;
    frames stack{};
    int depth = 0;
};
using block_map = std::unordered_map<void *, made_at, std::hash<void *>, std::equal_to<void *>,
                                     untracked_allocator<std::pair<void *const, made_at>>>;

std::mutex &tracking_mutex() {
    static std::mutex m;
    return m;
}
block_map &tracked() {
    // Placed in memory from the next allocator because a plain new would come back through this
    // file. The map is never destroyed, so blocks freed during process exit can still be looked
    // up.
    static block_map *blocks = new (next.malloc(sizeof(block_map))) block_map();
    return *blocks;
}
// The number of tracked blocks, read without the lock to keep the common
// free() of an untracked block cheap.
long tracked_count = 0;

// Decides the fate of one allocation of this thread: true means fail it.
bool counts_and_fails() {
    if (!state.armed || busy)
        return false;
    // Counted before the comparison, so a refused or spared request is part of the total. With
    // fail_at 3, requests 1 and 2 pass, the third is refused, and the fourth onwards pass again,
    // which lets a test see how the caller recovers.
    ++state.allocations;
    if (state.fail_at == 0 || state.allocations != state.fail_at)
        return false;
    state.failed_depth = capture(state.failed_stack);
    // The predicate sees a view into this thread's saved stack and runs with busy set, so it may
    // allocate without disturbing the count. If it accepts, no later request is refused in its
    // place, as the count has already reached fail_at.
    if (spared_by != nullptr) {
        busy = true;
        state.spared = spared_by({state.failed_stack.data(), state.failed_depth});
        busy = false;
        if (state.spared)
            return false;
    }
    state.failed_one = true;
    if (trace_wanted) {
        std::fprintf(stderr, "allocation %ld fails, asked for at:\n", state.allocations);
        busy = true;
        backtrace_symbols_fd(state.failed_stack.data(), state.failed_depth, 2);
        busy = false;
    }
    return true;
}

// Overwrites any entry already held for the address. The busy test comes before the lock: an
// allocation made while this thread holds the mutex would otherwise wait for itself.
void track(void *block, void *caller) {
    if (block == nullptr || busy)
        return;
    made_at where{caller, {}, 0};
    if (trace_wanted)
        where.depth = capture(where.stack);
    std::lock_guard lock(tracking_mutex());
    tracked()[block] = where;
    __atomic_store_n(&tracked_count, static_cast<long>(tracked().size()), __ATOMIC_RELAXED);
}

// Stops tracking a block; returns where it was made, if it was tracked.
bool untrack(void *block, made_at *where = nullptr) {
    if (block == nullptr || __atomic_load_n(&tracked_count, __ATOMIC_RELAXED) == 0)
        return false;
    std::lock_guard lock(tracking_mutex());
    const auto found = tracked().find(block);
    if (found == tracked().end())
        return false;
    if (where != nullptr)
        *where = found->second;
    tracked().erase(found);
    __atomic_store_n(&tracked_count, static_cast<long>(tracked().size()), __ATOMIC_RELAXED);
    return true;
}

// Passes the block through unchanged, so callers can return its result directly; a null from the
// next allocator is ignored by track.
void *allocated(void *block, void *caller) {
    if (state.armed)
        track(block, caller);
    return block;
}

void *refused() {
    errno = ENOMEM;
    return nullptr;
}

// Judges by the immediate caller only, so a block OpenSSL obtains through its own allocation
// wrapper counts as OpenSSL's even when libcurl started the work.
bool is_cache_owner(void *caller) {
    const std::string_view object = object_of(caller);
    return starts_with(object, "libcrypto") || starts_with(object, "libssl") ||
           starts_with(object, "ld-linux");
}

// The allocation functions, with the address they were called from.

void *allocate(size_t size, void *caller) {
    if (!ready())
        return arena_allocate(size);
    if (counts_and_fails())
        return refused();
    return allocated(next.malloc(size), caller);
}

void *allocate_zeroed(size_t count, size_t size, void *caller) {
    // The product is checked here because the arena takes a single size; in the normal path the
    // next calloc receives both factors and does its own check.
    if (!ready()) {
        size_t total = 0;
        if (__builtin_mul_overflow(count, size, &total))
            return nullptr;
        return arena_allocate(total); // static storage is zeroed
    }
    if (counts_and_fails())
        return refused();
    return allocated(next.calloc(count, size), caller);
}

// A refusal comes before the block is touched, so the caller's old block stays valid and tracked,
// as realloc promises on failure. A null block is handled as a fresh allocation: nothing is
// untracked and the next realloc acts as malloc.
void *reallocate(void *block, size_t size, void *caller) {
    if (in_arena(block)) {
        // Moves an early block to the next allocator for good.
        void *moved = allocate(size, caller);
        if (moved != nullptr) {
            // The old size is unknown, so the copy is bounded by the new size and by the end of
            // the arena. A block at offset 65024 grown to 1000 bytes has 512 bytes copied, since
            // the arena ends at 65536.
            const auto left =
                static_cast<size_t>(arena + sizeof arena - static_cast<char *>(block));
            std::memcpy(moved, block, size < left ? size : left);
        }
        return moved;
    }
    if (!ready())
        return arena_allocate(size);
    // Treated as a release: it is not counted, cannot be chosen to fail, and its result is not
    // tracked.
    if (block != nullptr && size == 0) {
        untrack(block);
        return next.realloc(block, 0);
    }
    if (counts_and_fails())
        return refused();
    // The entry is removed before the call because the next allocator may free the old address,
    // and another thread could then receive and track it; removing it afterwards would erase that
    // thread's entry.
    made_at was{};
    const bool was_tracked = untrack(block, &was);
    void *grown = next.realloc(block, size);
    if (grown == nullptr) {
        if (was_tracked)
            track(block, was.caller);
        return nullptr;
    }
    // A tracked block keeps its first caller however often it is resized, and stays tracked even
    // when the resizing thread is not armed. With tracing on, the stack kept is that of the latest
    // resize.
    if (state.armed || was_tracked)
        track(grown, was_tracked ? was.caller : caller);
    return grown;
}

// Arena blocks are dropped silently, as the next allocator does not know them. Untracking comes
// first for the same reason as in reallocate: once freed, the address may be handed out again.
void release(void *block) {
    if (block == nullptr || in_arena(block))
        return;
    untrack(block);
    next.free(block);
}

} // namespace

const char *name_of(origin who) {
    switch (who) {
    case origin::library:
        return "library";
    case origin::curl:
        return "libcurl";
    case origin::jansson:
        return "jansson";
    case origin::openssl:
        return "OpenSSL";
    case origin::steering:
        return "steering";
    case origin::unknown:
        break;
    }
    return "unknown";
}

// Restarts the count and the outcome but leaves the tracking map alone, so blocks left from an
// earlier arming still show in live_armed_blocks. The old stack needs no clearing, as a depth of 0
// makes it empty.
void arm(long fail_at) {
    state.armed = true;
    state.fail_at = fail_at;
    state.allocations = 0;
    state.failed_one = false;
    state.spared = false;
    state.failed_depth = 0;
}

// Applies to all threads and stays in force across arm and disarm until it is replaced.
void spare_if(bool (*spared)(stack_view)) {
    spared_by = spared;
}

const char *object_name(void *address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr)
        return "";
    const char *slash = std::strrchr(info.dli_fname, '/');
    return slash != nullptr ? slash + 1 : info.dli_fname;
}

// The origin is worked out only now, from the saved addresses, which keeps the object lookups out
// of the failing allocation itself. A spared request leaves the origin unknown.
arming_report disarm() {
    state.armed = false;
    arming_report report{state.allocations, state.failed_one, state.spared, origin::unknown};
    if (state.failed_one) {
        busy = true;
        report.failed_origin = origin_of(state.failed_stack, state.failed_depth);
        busy = false;
    }
    return report;
}

// Counts over the whole map, whichever thread or arming made the blocks. The lock is held
// throughout, so other threads' tracking waits while the stacks are printed.
long live_armed_blocks() {
    std::lock_guard lock(tracking_mutex());
    busy = true;
    long live = 0;
    for (const auto &[block, where] : tracked()) {
        if (is_cache_owner(where.caller))
            continue;
        ++live;
        if (trace_wanted) {
            std::fprintf(stderr, "live block %p, made at:\n", block);
            backtrace_symbols_fd(where.stack.data(), where.depth, 2);
        }
    }
    busy = false;
    return live;
}

} // namespace ferncove_oom

// ---------------------------------------------------------------------------
// The interposed functions

using namespace ferncove_oom;

// Must be expanded in the interposed function itself: inside a helper it would give an address in
// this executable, and is_cache_owner could no longer recognize OpenSSL or the loader.
#define CALLER __builtin_return_address(0)

extern "C" {

void *malloc(size_t size) {
    return allocate(size, CALLER);
}

void *calloc(size_t count, size_t size) {
    return allocate_zeroed(count, size, CALLER);
}

void *realloc(void *block, size_t size) {
    return reallocate(block, size, CALLER);
}

void free(void *block) {
    release(block);
}

void *memalign(size_t alignment, size_t size) {
    // While the lookup is under way the request is refused rather than served from the arena,
    // whose blocks have only fundamental alignment. The short circuit also keeps it out of the
    // count.
    if (!ready() || counts_and_fails())
        return refused();
    return allocated(next.memalign(alignment, size), CALLER);
}

void *aligned_alloc(size_t alignment, size_t size) {
    if (!ready() || counts_and_fails())
        return refused();
    return allocated(next.aligned_alloc(alignment, size), CALLER);
}

// Reports failure by its return value and leaves *out unwritten when refused. A request the next
// allocator rejects, for example for a bad alignment, has already been counted.
int posix_memalign(void **out, size_t alignment, size_t size) {
    if (!ready() || counts_and_fails())
        return ENOMEM;
    const int rc = next.posix_memalign(out, alignment, size);
    if (rc == 0)
        allocated(*out, CALLER);
    return rc;
}

// The sanitizers serve these from their own allocator, unseen by malloc
// above: defined here, they allocate through it.
char *strdup(const char *text) {
    const size_t size = std::strlen(text) + 1;
    auto *copy = static_cast<char *>(allocate(size, CALLER));
    if (copy != nullptr)
        std::memcpy(copy, text, size);
    return copy;
}

// Reads at most `most` bytes, so the text need not be terminated. For "hello" and 3 it allocates 4
// bytes and stores "hel" with its terminator.
char *strndup(const char *text, size_t most) {
    const size_t length = strnlen(text, most);
    auto *copy = static_cast<char *>(allocate(length + 1, CALLER));
    if (copy != nullptr) {
        std::memcpy(copy, text, length);
        copy[length] = '\0';
    }
    return copy;
}

} // extern "C"

// operator new draws on the same allocator, so that C++ allocations are
// counted and failed the same way.
namespace {
// Zero becomes 1 because malloc(0) may return null, which would be taken for a failure here. When
// armed, the exception object thrown after a refusal is itself allocated through malloc and adds
// to the count.
void *allocate_object(size_t size, void *caller) {
    void *block = allocate(size == 0 ? 1 : size, caller);
    if (block == nullptr)
        throw std::bad_alloc();
    return block;
}
} // namespace

void *operator new(size_t size) {
    return allocate_object(size, CALLER);
}
void *operator new[](size_t size) {
    return allocate_object(size, CALLER);
}
// Reports failure as null, so a refused request reaches the caller without an exception.
void *operator new(size_t size, const std::nothrow_t &) noexcept {
    return allocate(size == 0 ? 1 : size, CALLER);
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept {
    return allocate(size == 0 ? 1 : size, CALLER);
}
void operator delete(void *block) noexcept {
    release(block);
}
void operator delete[](void *block) noexcept {
    release(block);
}
// The size is not needed: both the map and the next allocator go by the address alone.
void operator delete(void *block, size_t) noexcept {
    release(block);
}
void operator delete[](void *block, size_t) noexcept {
    release(block);
}
