#include "util/bounded_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

namespace orvel::util {
namespace {

// How often the child's memory is looked at while it computes.
constexpr int k_check_interval_ms = 25;

[[noreturn]] void child_main(int fd, const std::function<std::string()>& work) {
    std::string answer;
    try {
        answer = work();
    } catch (...) {
        _exit(2);
    }
    std::string_view rest = answer;
    while (!rest.empty()) {
        const ssize_t n = write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) _exit(3);
        rest.remove_prefix(static_cast<std::size_t>(n));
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

}  // namespace

ChildOutcome run_in_bounded_child(const std::function<std::string()>& work, const ChildLimits& limits) {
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
        child_main(fds[1], work);
    }
    close(fds[1]);
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);

    ChildOutcome out;
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + limits.deadline;
    auto next_check = std::chrono::steady_clock::now();
    char buf[64 * 1024];
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            out.failure = ChildFailure::deadline;
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        pollfd p{fds[0], POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, k_check_interval_ms)));
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0) {
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n == 0) {
                close(fds[0]);
                int status = 0;
                reap(pid, false, &status);
                if (WIFEXITED(status) && WEXITSTATUS(status) == 0) out.answer = std::move(answer);
                return out;
            }
            if (n > 0) {
                if (answer.size() + static_cast<std::size_t>(n) > limits.max_answer_bytes) {
                    out.failure = ChildFailure::answer_too_large;
                    break;
                }
                answer.append(buf, static_cast<std::size_t>(n));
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

}  // namespace orvel::util
