#include "app_driver/osascript_runner.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>

#include "support/os_error.h"
#include "support/text.h"

extern char** environ;

namespace tolvek {

namespace {

constexpr std::string_view ACCESSIBILITY_NOT_GRANTED =
    "accessibility_not_granted: allow Tolvek under System Settings \u203A Privacy & Security \u203A "
    "Accessibility, then try again";
constexpr std::string_view AUTOMATION_NOT_GRANTED =
    "automation_not_granted: allow Tolvek to control System Events under System Settings \u203A "
    "Privacy & Security \u203A Automation, then try again";
constexpr std::string_view MENU_NOT_FOUND = "menu_not_found: that menu item isn't where the lesson expects it";
constexpr std::string_view APP_NOT_RUNNING = "app_not_running: that app isn't open on this computer";
constexpr std::string_view APP_NOT_FRONT =
    "app_not_front: that app isn't the window in front \u2014 click into it and say that step again";

constexpr std::size_t ERROR_DETAIL_LIMIT = 200;

struct ErrorRule {
    std::array<std::string_view, 3> needles; // unused places stay empty
    std::string_view error;
};

// Checked in this order; the first rule with any hit wins.
ErrorRule const ERROR_RULES[] = {
    { { "not allowed assistive access", "-25211", "-1719" }, ACCESSIBILITY_NOT_GRANTED },
    { { "-1743", "not allowed to send apple events" }, AUTOMATION_NOT_GRANTED },
    { { "can't get menu", "can\u2019t get menu", "invalid index" }, MENU_NOT_FOUND },
    { { "application isn't running", "not running" }, APP_NOT_RUNNING },
    { { "app_not_front" }, APP_NOT_FRONT },
    { { "app_not_running" }, APP_NOT_RUNNING },
    { { "menu_not_found" }, MENU_NOT_FOUND },
};

std::string could_not_run(int error)
{
    return fmt::format("could not run the app driver: {}", os_error_text(error));
}

void close_quietly(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Owns the pipe ends and the child while a run is under way. Whatever way the run ends, the
// pipes are closed and the child is waited for exactly once.
class ChildRun {
public:
    ChildRun() = default;
    ChildRun(ChildRun const&) = delete;
    ChildRun& operator=(ChildRun const&) = delete;

    ~ChildRun()
    {
        // Reached with a live child only when reading failed: closing our ends lets a child still
        // writing see a broken pipe and end, so the wait below cannot hang on us.
        close_quietly(out_read);
        close_quietly(err_read);
        close_quietly(out_write);
        close_quietly(err_write);
        if (pid > 0) {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }

    // The wait of a normal run; afterwards the destructor no longer waits.
    std::expected<int, int> wait()
    {
        pid_t const child = std::exchange(pid, -1);
        int status = 0;
        for (;;) {
            if (::waitpid(child, &status, 0) >= 0)
                return status;
            if (errno != EINTR)
                return std::unexpected(errno);
        }
    }

    int out_read { -1 };
    int out_write { -1 };
    int err_read { -1 };
    int err_write { -1 };
    pid_t pid { -1 };
};

// posix_spawn's file actions and attributes, released on every path.
struct SpawnSetup {
    SpawnSetup()
    {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup()
    {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(SpawnSetup const&) = delete;
    SpawnSetup& operator=(SpawnSetup const&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

// Reads both pipes to their end at once, so a child that fills one while we would be waiting on
// the other cannot stall.
void drain(ChildRun& run, std::string& out, std::string& err)
{
    std::array<char, 65536> buffer;
    while (run.out_read >= 0 || run.err_read >= 0) {
        std::array<pollfd, 2> fds { { { run.out_read, POLLIN, 0 }, { run.err_read, POLLIN, 0 } } };
        int const ready = ::poll(fds.data(), fds.size(), -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "poll on the osascript pipes");
        }
        std::pair<int*, std::string*> const ends[] = { { &run.out_read, &out }, { &run.err_read, &err } };
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            ssize_t const n = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (n > 0) {
                ends[i].second->append(buffer.data(), static_cast<std::size_t>(n));
            } else if (n == 0) {
                close_quietly(*ends[i].first);
            } else if (errno != EINTR && errno != EAGAIN) {
                throw std::system_error(errno, std::generic_category(), "read from osascript");
            }
        }
    }
}

} // namespace

std::size_t max_script_bytes()
{
    return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) * 32 - 1;
}

OsascriptRunner::OsascriptRunner(std::filesystem::path tool)
    : m_tool(std::move(tool))
{
}

std::expected<std::string, std::string> OsascriptRunner::run_osascript(std::string const& script) const
{
    // An argument ends at its first NUL: the tool would run only the part of the script before it.
    if (script.find('\0') != std::string::npos)
        return std::unexpected(could_not_run(EINVAL));
    if (script.size() > max_script_bytes())
        return std::unexpected(script_too_long_error());
    ChildRun run;
    {
        int out_pipe[2];
        int err_pipe[2];
        if (::pipe2(out_pipe, O_CLOEXEC) != 0)
            return std::unexpected(could_not_run(errno));
        run.out_read = out_pipe[0];
        run.out_write = out_pipe[1];
        if (::pipe2(err_pipe, O_CLOEXEC) != 0)
            return std::unexpected(could_not_run(errno));
        run.err_read = err_pipe[0];
        run.err_write = err_pipe[1];
    }

    SpawnSetup setup;
    int error = ::posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (error == 0)
        error = ::posix_spawn_file_actions_adddup2(&setup.actions, run.out_write, STDOUT_FILENO);
    if (error == 0)
        error = ::posix_spawn_file_actions_adddup2(&setup.actions, run.err_write, STDERR_FILENO);
    // Our pipes are close-on-exec already; this also keeps any descriptor that another part of
    // the process opened without that flag out of the child.
    if (error == 0)
        error = ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
    // The shell ignores SIGPIPE and request threads may block signals; the tool gets the defaults.
    sigset_t defaults;
    sigset_t empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    if (error == 0)
        error = ::posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    if (error == 0)
        error = ::posix_spawnattr_setsigmask(&setup.attributes, &empty);
    if (error == 0)
        error = ::posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (error != 0)
        return std::unexpected(could_not_run(error));

    std::string tool = m_tool.string();
    std::string dash_e = "-e";
    std::string script_argument = script;
    char* argv[] = { tool.data(), dash_e.data(), script_argument.data(), nullptr };
    pid_t pid = -1;
    error = ::posix_spawn(&pid, tool.c_str(), &setup.actions, &setup.attributes, argv, environ);
    if (error != 0)
        return std::unexpected(could_not_run(error));
    run.pid = pid;
    // Only the child may hold the write ends now, or the reads below would never see the end.
    close_quietly(run.out_write);
    close_quietly(run.err_write);

    std::string out;
    std::string err;
    drain(run, out, err);

    auto const status = run.wait();
    if (!status)
        return std::unexpected(could_not_run(status.error()));
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        return trim_white_space(to_valid_utf8(out));
    return std::unexpected(map_osascript_error(err));
}

std::string OsascriptRunner::script_too_long_error() const
{
    // The system looks at the tool before it copies the arguments.
    if (::access(m_tool.c_str(), X_OK) != 0)
        return could_not_run(errno);
    return could_not_run(E2BIG);
}

std::string map_osascript_error(std::string_view standard_error)
{
    std::string const text = to_valid_utf8(standard_error);
    std::string const folded = ascii_lower(text);
    for (auto const& rule : ERROR_RULES) {
        for (auto needle : rule.needles) {
            if (!needle.empty() && folded.find(needle) != std::string::npos)
                return std::string(rule.error);
        }
    }
    return fmt::format("app_driver_error: {}", cut_scalar_values(trim_white_space(text), ERROR_DETAIL_LIMIT));
}

} // namespace tolvek
