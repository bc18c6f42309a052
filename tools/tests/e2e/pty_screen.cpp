// What a terminal shows of a program's output: runs it with stdin, stdout
// and stderr on a pseudo-terminal of its own, keeps every byte it writes
// there, and plays them as a terminal would (carriage return, line feed,
// backspace, tab, erase to the end of the line) into the lines of the
// screen at its end.
//
//   pty_screen [--raw FILE] -- PROGRAM [ARG...]
//
// Prints the screen's lines on stdout (the cursor's line left out when it
// is empty, as after a last line end); on stderr, each progress frame
// written twice in a row ("\rTEXT\033[K" with nothing between: a write
// that changes nothing on screen), and each byte or sequence it does not
// play. FILE gets the bytes as they come. SIGINT and SIGTERM go on to the
// program. Exits with the program's status (128 + the signal that ended
// it), or 125 when it cannot run it.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

volatile sig_atomic_t child = 0;

void pass_on(int signal) {
    if (child > 0)
        kill(child, signal);
}

// A terminal as wide as any line the tests write: no line wraps.
class terminal {
  public:
    void play(std::string_view bytes) {
        for (std::size_t i = 0; i < bytes.size();) {
            const unsigned char byte = static_cast<unsigned char>(bytes[i]);
            if (byte == 0x1b) {
                i = escape(bytes, i);
                continue;
            }
            ++i;
            switch (byte) {
            case '\r':
                column_ = 0;
                break;
            case '\n':
                ++row_;
                if (row_ == lines_.size())
                    lines_.emplace_back();
                break;
            case '\b':
                column_ -= column_ != 0;
                break;
            case '\t':
                column_ = (column_ / 8 + 1) * 8;
                break;
            default:
                if (byte < 0x20 || byte == 0x7f)
                    unplayed("byte " + std::to_string(byte));
                else if ((byte & 0xC0) == 0x80 && column_ != 0)
                    line()[column_ - 1] += static_cast<char>(byte); // a character's next byte
                else
                    put(static_cast<char>(byte));
            }
        }
    }

    void print() const {
        std::size_t count = lines_.size();
        if (count != 0 && lines_.back().empty() && row_ == count - 1)
            --count;
        for (std::size_t row = 0; row < count; ++row) {
            std::string text;
            for (const std::string &cell : lines_[row])
                text += cell;
            while (!text.empty() && text.back() == ' ')
                text.pop_back();
            std::printf("%s\n", text.c_str());
        }
    }

  private:
    using cells = std::vector<std::string>;

    cells &line() { return lines_[row_]; }

    void put(char byte) {
        cells &cells_now = line();
        if (cells_now.size() <= column_)
            cells_now.resize(column_ + 1, " ");
        cells_now[column_++] = std::string(1, byte);
    }

    // Plays the sequence at `at`; gives where the next byte is.
    std::size_t escape(std::string_view bytes, std::size_t at) {
        if (at + 1 >= bytes.size() || bytes[at + 1] != '[') {
            unplayed("ESC not followed by [");
            return at + 1;
        }
        std::size_t end = at + 2;
        while (end < bytes.size() && (bytes[end] < 0x40 || bytes[end] > 0x7e))
            ++end;
        if (end == bytes.size()) {
            unplayed("a sequence cut short");
            return end;
        }
        const std::string_view parameter = bytes.substr(at + 2, end - at - 2);
        if (bytes[end] == 'K' && (parameter.empty() || parameter == "0")) {
            if (line().size() > column_)
                line().resize(column_);
        } else {
            unplayed("ESC [" + std::string(parameter) + bytes[end]);
        }
        return end + 1;
    }

    static void unplayed(const std::string &what) {
        std::fprintf(stderr, "not played: %s\n", what.c_str());
    }

    std::vector<cells> lines_{cells{}};
    std::size_t row_ = 0;
    std::size_t column_ = 0;
};

// Each "\rTEXT\033[K" that follows the same one with nothing between.
void tell_repeated_frames(std::string_view bytes) {
    static constexpr std::string_view erase = "\x1b[K";
    std::string_view last;
    bool after_frame = false;
    for (std::size_t i = 0; i < bytes.size();) {
        if (bytes[i] == '\r') {
            const std::size_t end = bytes.find(erase, i + 1);
            if (end != std::string_view::npos && end > i + 1) {
                const std::string_view frame = bytes.substr(i + 1, end - i - 1);
                if (frame.find_first_of("\r\n") == std::string_view::npos) {
                    if (after_frame && frame == last)
                        std::fprintf(stderr, "repeated frame: %.*s\n",
                                     static_cast<int>(frame.size()), frame.data());
                    last = frame;
                    after_frame = true;
                    i = end + erase.size();
                    continue;
                }
            }
        }
        after_frame = false;
        ++i;
    }
}

int open_terminal(std::string &follower) {
    const int leader = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (leader < 0 || grantpt(leader) != 0 || unlockpt(leader) != 0)
        return -1;
    const char *name = ptsname(leader);
    if (name == nullptr)
        return -1;
    follower = name;
    const winsize size{50, 400, 0, 0};
    ioctl(leader, TIOCSWINSZ, &size);
    return leader;
}

[[noreturn]] void run_child(int fd, char **argv) {
    setsid();
    ioctl(fd, TIOCSCTTY, 0);
    for (int target = 0; target < 3; ++target)
        dup2(fd, target);
    if (fd > 2)
        close(fd);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    execvp(argv[0], argv);
    std::fprintf(stderr, "pty_screen: cannot run %s: %s\n", argv[0], std::strerror(errno));
    _exit(125);
}

} // namespace

int main(int argc, char **argv) {
    const char *raw_path = nullptr;
    int first = 1;
    if (first + 1 < argc && std::strcmp(argv[first], "--raw") == 0) {
        raw_path = argv[first + 1];
        first += 2;
    }
    if (first < argc && std::strcmp(argv[first], "--") == 0)
        ++first;
    if (first >= argc) {
        std::fprintf(stderr, "usage: pty_screen [--raw FILE] -- PROGRAM [ARG...]\n");
        return 125;
    }
    FILE *raw = raw_path != nullptr ? std::fopen(raw_path, "wb") : nullptr;
    if (raw_path != nullptr && raw == nullptr) {
        std::perror(raw_path);
        return 125;
    }
    std::string follower;
    const int leader = open_terminal(follower);
    if (leader < 0) {
        std::perror("pty_screen: no pseudo-terminal");
        return 125;
    }
    struct sigaction passing {};
    passing.sa_handler = pass_on;
    sigaction(SIGINT, &passing, nullptr);
    sigaction(SIGTERM, &passing, nullptr);
    // Opened before the fork, so that the leader reads until the program
    // and all it started have closed it.
    const int follower_fd = open(follower.c_str(), O_RDWR | O_NOCTTY);
    if (follower_fd < 0) {
        std::perror(follower.c_str());
        return 125;
    }
    const pid_t pid = fork();
    if (pid < 0)
        return 125;
    if (pid == 0)
        run_child(follower_fd, argv + first);
    child = pid;
    close(follower_fd);

    // Read until every holder of the follower has closed it (EIO).
    std::string bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(leader, buffer, sizeof buffer);
        if (got > 0) {
            bytes.append(buffer, static_cast<std::size_t>(got));
            if (raw != nullptr) {
                std::fwrite(buffer, 1, static_cast<std::size_t>(got), raw);
                std::fflush(raw);
            }
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (raw != nullptr)
        std::fclose(raw);
    terminal screen;
    screen.play(bytes);
    screen.print();
    tell_repeated_frames(bytes);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
