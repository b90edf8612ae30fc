#include "util/bounded_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <string_view>

// Present only in sanitizer builds.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace orvel::util {
namespace {

// How often the child's memory is looked at while it computes.
constexpr int k_check_interval_ms = 25;

constexpr int k_exit_code = 4;  // the work ended the process itself

void write_all_or_exit(int fd, std::string_view rest) {
    while (!rest.empty()) {
        const ssize_t n = write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) _exit(3);
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::size_t address_space_bytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long size = 0;
    const int read = std::fscanf(f, "%lu", &size);
    std::fclose(f);
    if (read != 1) return 0;
    return static_cast<std::size_t>(size) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

[[noreturn]] void child_main(int fd, const std::function<void(const ChildSend&)>& work, const ChildLimits& limits) {
    // A library that calls exit() would otherwise run this process's exit handlers and static
    // destructors (the parent's, copied): registered last, this one runs first and ends it.
    std::atexit([] { _exit(k_exit_code); });
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Only its own pipe stays open: one inherited from a child another thread was starting
    // would keep that child's parent waiting for the end of its answer until this one ends.
    if (fd > 3) close_range(3, static_cast<unsigned>(fd) - 1, 0);
    close_range(static_cast<unsigned>(fd) + 1, ~0u, 0);
    // The child's death is the parent's to report: the crash handlers and death hook set by the
    // parent (a crash report of its own; a fuzzer's saves the input as its crash) must not run here.
    for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE}) signal(sig, SIG_DFL);
    if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(nullptr);
    if (limits.max_added_address_space) {
        const rlim_t cap = address_space_bytes() + limits.max_added_address_space;
        const rlimit r{cap, cap};
        setrlimit(RLIMIT_AS, &r);
    }
    try {
        work([fd](std::string_view bytes) { write_all_or_exit(fd, bytes); });
    } catch (...) {
        _exit(2);
    }
    _exit(0);
}

std::size_t resident_bytes(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/statm", static_cast<int>(pid));
    std::FILE* f = std::fopen(path, "r");
    if (!f) return 0;
    unsigned long size = 0, resident = 0;
    const int read = std::fscanf(f, "%lu %lu", &size, &resident);
    std::fclose(f);
    if (read != 2) return 0;
    return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

void reap(pid_t pid, bool kill_first, int* status) {
    if (kill_first) kill(pid, SIGKILL);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (status) *status = st;
}

ChildOutcome run_once(const std::function<void(const ChildSend&)>& work, const std::function<void(std::string_view)>& on_output,
                      const ChildLimits& limits) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    // The child starts with this process's pages mapped, counted in its resident size until
    // either side writes them: the ceiling is for what it adds.
    const std::size_t ceiling = resident_bytes(::getpid()) + limits.max_resident_bytes;
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return {};
    }
    if (pid == 0) {
        close(fds[0]);
        child_main(fds[1], work, limits);
    }
    close(fds[1]);
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);

    ChildOutcome out;
    std::size_t total = 0;
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + limits.deadline;
    auto last_output = started;
    auto next_check = started;
    char buf[64 * 1024];
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline || (limits.silence.count() > 0 && now - last_output >= limits.silence)) {
            out.failure = ChildFailure::deadline;
            break;
        }
        auto until = deadline;
        if (limits.silence.count() > 0) until = std::min(until, last_output + limits.silence);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
        pollfd p{fds[0], POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, k_check_interval_ms)));
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0) {
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n == 0) {
                close(fds[0]);
                int status = 0;
                reap(pid, false, &status);
                if (WIFEXITED(status) && WEXITSTATUS(status) == 0) out.answer.emplace();
                return out;
            }
            if (n > 0) {
                total += static_cast<std::size_t>(n);
                if (total > limits.max_answer_bytes) {
                    out.failure = ChildFailure::answer_too_large;
                    break;
                }
                last_output = std::chrono::steady_clock::now();
                on_output(std::string_view(buf, static_cast<std::size_t>(n)));
            } else if (errno != EAGAIN && errno != EINTR) {
                break;
            }
        }
        if (std::chrono::steady_clock::now() < next_check) continue;
        next_check = std::chrono::steady_clock::now() + std::chrono::milliseconds(k_check_interval_ms);
        if (resident_bytes(pid) > ceiling) {
            out.failure = ChildFailure::memory;
            break;
        }
    }
    close(fds[0]);
    reap(pid, true, nullptr);
    return out;
}

}  // namespace

ChildOutcome run_streaming_in_bounded_child(const std::function<void(const ChildSend&)>& work,
                                            const std::function<void(std::string_view)>& on_output,
                                            const ChildLimits& limits) {
    bool sent = false;
    const auto pass_on = [&](std::string_view piece) {
        sent = true;
        on_output(piece);
    };
    ChildOutcome out = run_once(work, pass_on, limits);
#if defined(__SANITIZE_ADDRESS__)
    // GCC's address sanitizer does not hold its allocator's locks across fork(): a child forked
    // while another thread was allocating can wait on one of them for ever (about one fork in a
    // hundred and fifty with six threads allocating). Such a child is stopped at its deadline
    // having sent nothing, and is started again, twice at most.
    for (int again = 0; again < 2 && !out.answer && out.failure == ChildFailure::deadline && !sent; ++again)
        out = run_once(work, pass_on, limits);
#endif
    return out;
}

ChildOutcome run_in_bounded_child(const std::function<std::string()>& work, const ChildLimits& limits) {
    std::string answer;
    ChildOutcome out = run_streaming_in_bounded_child(
        [&work](const ChildSend& send) { send(work()); },
        [&answer](std::string_view piece) { answer.append(piece); }, limits);
    if (out.answer) out.answer = std::move(answer);
    return out;
}

}  // namespace orvel::util
