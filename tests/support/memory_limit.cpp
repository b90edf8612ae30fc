/*
 * Runs a function in a forked child and carries its text back through a pipe. The parent reads to
 * the end, reaps the child and returns the text only after a clean exit.
 */
#include "support/memory_limit.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

#include <fmt/format.h>

namespace orvel::test {

bool memory_limit_applies() {
#if defined(__SANITIZE_ADDRESS__)
    return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return false;
#else
    return true;
#endif
#else
    return true;
#endif
}

std::string in_memory_limited_child(unsigned long long limit_bytes, const std::function<std::string()>& fn) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        ::close(fds[0]);
        // Set after the fork, so the test process itself keeps its own limit.
        if (memory_limit_applies()) {
            rlimit lim{limit_bytes, limit_bytes};
            ::setrlimit(RLIMIT_AS, &lim);
        }
        std::string answer;
        try {
            answer = fn();
        } catch (const std::bad_alloc&) {
            answer = "out of memory";
        }
        for (std::size_t at = 0; at < answer.size();) {
            // A pipe may take only part of a long answer, so writing resumes at the first unsent
            // byte.
            const ssize_t n = ::write(fds[1], answer.data() + at, answer.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        // Leaves without running the exit handlers and static destructors inherited from the test
        // process.
        std::_Exit(0);
    }
    ::close(fds[1]);
    std::string answer;
    char buf[4096];
    // Reading comes before waitpid, because a child with an answer larger than the pipe would
    // otherwise block forever.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) return fmt::format("killed by signal {}", WTERMSIG(status));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fmt::format("exit status {}", WEXITSTATUS(status));
    return answer;
}

}  // namespace orvel::test
