#include "base/stop_signal.hpp"

#include <atomic>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace ferncove_cli {

namespace {

// Written by the handler and read by every thread that checks for a stop
// (the hashing, the sending): a lock-free atomic is safe in a handler and
// orders the two, where a volatile sig_atomic_t orders nothing between
// threads.
std::atomic<int> received{0};
static_assert(std::atomic<int>::is_always_lock_free);

// A pipe written to by the handler, so that a wait in poll(2) ends when a
// stop signal comes, whichever thread the signal was delivered to.
int wake_pipe[2] = {-1, -1};

extern "C" void note_stop_signal(int number) {
    int none = 0;
    received.compare_exchange_strong(none, number);
    if (wake_pipe[1] >= 0) {
        const int saved = errno;
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = write(wake_pipe[1], &byte, 1);
        errno = saved;
    }
}

bool ignored_at_start(int number) {
    struct sigaction current {};
    return sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

void catch_signal(int number) {
    if (ignored_at_start(number))
        return;
    struct sigaction action {};
    action.sa_handler = note_stop_signal;
    sigemptyset(&action.sa_mask);
    // The handler gives way to the default action after one delivery, so a
    // second signal ends the process.
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    sigaction(number, &action, nullptr);
}

} // namespace

void catch_stop_signals() {
    if (wake_pipe[0] < 0 && pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        wake_pipe[0] = wake_pipe[1] = -1;
    catch_signal(SIGINT);
    catch_signal(SIGTERM);
}

int stop_signal_received() noexcept {
    return received.load();
}

int stop_signal_descriptor() noexcept {
    return wake_pipe[0];
}

void sleep_unless_stopped(std::chrono::milliseconds pause) {
    using clock = std::chrono::steady_clock;
    constexpr std::chrono::milliseconds slice{50};
    const clock::time_point end = clock::now() + pause;
    while (received.load() == 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now());
        if (left <= std::chrono::milliseconds::zero())
            return;
        std::this_thread::sleep_for(std::min(left, slice));
    }
}

} // namespace ferncove_cli
