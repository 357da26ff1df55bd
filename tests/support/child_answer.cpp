/*
 * Runs a callback in a forked child and carries the string it returns back to the parent over a
 * pipe. The parent reads until end of file, then reaps the child.
 */
#include "support/child_answer.h"

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace tolvek::testing {

std::optional<std::string> answer_from_child(std::function<std::string()> const& work)
{
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        return std::nullopt;
    pid_t const child = ::fork();
    if (child < 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return std::nullopt;
    }
    if (child == 0) {
        ::close(pipe_fds[0]);
        std::string const answer = work();
        [[maybe_unused]] auto written = ::write(pipe_fds[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string answer;
    char buffer[4096];
    // End of file comes only once every write end is closed, the child's at _exit and the parent's
    // just above. Reads interrupted by a signal are retried.
    for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR);) {
        if (got > 0)
            answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe_fds[0]);
    // Reaps the child so that no zombie is left behind; its exit status is not looked at.
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) { }
    return answer;
}

} // namespace tolvek::testing
