#include "platform/process.h"

#include "support/os_error.h"
#include "support/regular_file.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

extern char** environ;

namespace tolvek {

std::string ExitStatus::describe() const
{
    if (!signaled)
        return fmt::format("exit status: {}", code);
    char const* abbrev = sigabbrev_np(signal);
    if (abbrev)
        return fmt::format("signal: {} (SIG{})", signal, abbrev);
    return fmt::format("signal: {}", signal);
}

Environment current_environment()
{
    Environment env;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        auto eq = text.find('=');
        if (eq == std::string_view::npos || eq == 0)
            continue;
        env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
    return env;
}

static ExitStatus status_from_wait(int raw)
{
    ExitStatus status;
    if (WIFSIGNALED(raw)) {
        status.signaled = true;
        status.signal = WTERMSIG(raw);
    } else {
        status.code = WEXITSTATUS(raw);
    }
    return status;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(other.m_pid)
    , m_leads_group(other.m_leads_group)
    , m_status(other.m_status)
{
    other.m_pid = -1;
    other.m_leads_group = false;
    other.m_status.reset();
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept
{
    if (this != &other) {
        kill_and_wait();
        m_pid = other.m_pid;
        m_leads_group = other.m_leads_group;
        m_status = other.m_status;
        other.m_pid = -1;
        other.m_leads_group = false;
        other.m_status.reset();
    }
    return *this;
}

ChildProcess::~ChildProcess()
{
    // Normally the owner has reaped the process already; this only keeps a forgotten child from
    // outliving its handle as a zombie or an orphan.
    kill_and_wait();
}

std::expected<std::optional<ExitStatus>, int> ChildProcess::try_wait()
{
    if (m_status)
        return m_status;
    if (!valid())
        return std::unexpected(ECHILD);
    if (m_leads_group) {
        auto ended = leader_ended(WNOHANG);
        if (!ended)
            return std::unexpected(ended.error());
        if (!*ended)
            return std::optional<ExitStatus> {};
        end_group();
    }
    int raw = 0;
    pid_t got = ::waitpid(m_pid, &raw, WNOHANG);
    if (got == 0)
        return std::optional<ExitStatus> {};
    if (got < 0)
        return std::unexpected(errno);
    m_status = status_from_wait(raw);
    return m_status;
}

std::expected<ExitStatus, int> ChildProcess::wait()
{
    if (m_status)
        return *m_status;
    if (!valid())
        return std::unexpected(ECHILD);
    // A failure to look is left to waitpid below, which reports it.
    if (m_leads_group && leader_ended(0).value_or(false))
        end_group();
    int raw = 0;
    for (;;) {
        pid_t got = ::waitpid(m_pid, &raw, 0);
        if (got == m_pid)
            break;
        if (got < 0 && errno == EINTR)
            continue;
        int err = got < 0 ? errno : ECHILD;
        // Someone else reaped it: the id is no longer ours and may soon name another process, so it
        // must never be signalled again.
        if (err == ECHILD)
            m_pid = -1;
        return std::unexpected(err);
    }
    m_status = status_from_wait(raw);
    return *m_status;
}

std::expected<bool, int> ChildProcess::leader_ended(int flags)
{
    siginfo_t info {};
    for (;;) {
        // WNOHANG leaves si_pid at 0 while the child runs.
        info.si_pid = 0;
        if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT | flags) == 0)
            return info.si_pid != 0;
        if (errno != EINTR)
            return std::unexpected(errno);
    }
}

void ChildProcess::end_group()
{
    // While the child is not reaped its id cannot be handed to another process, so neither can
    // the group id it gave its group: the signal reaches only that group. One kill reaches every
    // member at once; the kernel lets no fork in progress finish outside it.
    (void)::kill(-m_pid, SIGKILL);
}

void ChildProcess::kill_and_wait()
{
    if (!valid() || m_status)
        return;
    if (m_leads_group)
        end_group();
    // The child itself may have moved to another group.
    (void)::kill(m_pid, SIGKILL);
    (void)wait();
}

namespace {

class SpawnSetup {
public:
    SpawnSetup()
    {
        m_actions_ok = posix_spawn_file_actions_init(&m_actions) == 0;
        m_attr_ok = posix_spawnattr_init(&m_attr) == 0;
    }
    ~SpawnSetup()
    {
        if (m_actions_ok)
            posix_spawn_file_actions_destroy(&m_actions);
        if (m_attr_ok)
            posix_spawnattr_destroy(&m_attr);
    }
    SpawnSetup(SpawnSetup const&) = delete;
    SpawnSetup& operator=(SpawnSetup const&) = delete;

    int prepare(SpawnRequest const& request)
    {
        short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
        if (request.own_process_group)
            flags |= POSIX_SPAWN_SETPGROUP; // group 0: a new group named after the child
        if (!m_actions_ok || !m_attr_ok)
            return ENOMEM;
        if (int rc = apply(request.stdin_spec, 0, O_RDONLY))
            return rc;
        if (int rc = apply(request.stdout_spec, 1, O_WRONLY))
            return rc;
        if (int rc = apply(request.stderr_spec, 2, O_WRONLY))
            return rc;
        // Descriptors other threads opened without close-on-exec must not leak into the child.
        if (int rc = posix_spawn_file_actions_addclosefrom_np(&m_actions, 3))
            return rc;
        // The shell ignores SIGPIPE; an ignored signal would otherwise stay ignored in the child.
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigset_t mask;
        sigemptyset(&mask);
        if (int rc = posix_spawnattr_setsigdefault(&m_attr, &defaults))
            return rc;
        if (int rc = posix_spawnattr_setsigmask(&m_attr, &mask))
            return rc;
        return posix_spawnattr_setflags(&m_attr, flags);
    }

    posix_spawn_file_actions_t* actions() { return &m_actions; }
    posix_spawnattr_t* attr() { return &m_attr; }

private:
    int apply(StdioSpec const& spec, int target, int null_flags)
    {
        switch (spec.kind) {
        case StdioSpec::Kind::Inherit:
            return 0;
        case StdioSpec::Kind::Null:
            return posix_spawn_file_actions_addopen(&m_actions, target, "/dev/null", null_flags, 0);
        case StdioSpec::Kind::Fd:
            if (spec.fd < 0)
                return EBADF;
            return posix_spawn_file_actions_adddup2(&m_actions, spec.fd, target);
        }
        return EINVAL;
    }

    posix_spawn_file_actions_t m_actions {};
    posix_spawnattr_t m_attr {};
    bool m_actions_ok { false };
    bool m_attr_ok { false };
};

} // namespace

namespace {

// In the forked child, where only async-signal-safe calls are allowed: each standard descriptor
// as the request says, in the order posix_spawn would apply them.
int apply_in_child(StdioSpec const& spec, int target, int null_flags)
{
    switch (spec.kind) {
    case StdioSpec::Kind::Inherit:
        return 0;
    case StdioSpec::Kind::Null: {
        int fd = ::open("/dev/null", null_flags);
        if (fd < 0)
            return errno;
        if (fd != target) {
            if (::dup2(fd, target) < 0)
                return errno;
            ::close(fd);
        }
        return 0;
    }
    case StdioSpec::Kind::Fd:
        if (spec.fd < 0)
            return EBADF;
        // dup2 onto itself would keep close-on-exec.
        if (spec.fd == target)
            return ::fcntl(target, F_SETFD, 0) < 0 ? errno : 0;
        return ::dup2(spec.fd, target) < 0 ? errno : 0;
    }
    return EINVAL;
}

// posix_spawn cannot set a parent-death signal, so this road forks and sets everything up itself.
// Whatever fails before exec is sent to the parent through a close-on-exec pipe: end of file means
// the program runs.
std::expected<pid_t, int> fork_and_exec(SpawnRequest const& request, char const* program, char* const* argv, char* const* envp)
{
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return std::unexpected(errno);
    pid_t const parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        ::close(report[0]);
        ::close(report[1]);
        return std::unexpected(err);
    }
    if (pid == 0) {
        auto fail = [&](int err) {
            (void)!::write(report[1], &err, sizeof err);
            ::_exit(127);
        };
        if (request.own_process_group && ::setpgid(0, 0) != 0)
            fail(errno);
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
            fail(errno);
        // The parent may have ended before the request took effect; the child was then adopted by
        // someone else and must not run on.
        if (::getppid() != parent)
            ::_exit(127);
        if (int rc = apply_in_child(request.stdin_spec, 0, O_RDONLY))
            fail(rc);
        if (int rc = apply_in_child(request.stdout_spec, 1, O_WRONLY))
            fail(rc);
        if (int rc = apply_in_child(request.stderr_spec, 2, O_WRONLY))
            fail(rc);
        // Descriptors other threads opened without close-on-exec must not leak into the child;
        // the report pipe closes itself at exec.
        auto const kept = static_cast<unsigned>(report[1]);
        if (kept < 3) {
            (void)::close_range(3, ~0U, 0);
        } else {
            if (kept > 3)
                (void)::close_range(3, kept - 1, 0);
            (void)::close_range(kept + 1, ~0U, 0);
        }
        // The shell ignores SIGPIPE; an ignored signal would otherwise stay ignored in the child.
        // The forking thread's signal mask would stay as well.
        struct sigaction default_action {};
        default_action.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &default_action, nullptr);
        sigset_t empty;
        sigemptyset(&empty);
        ::sigprocmask(SIG_SETMASK, &empty, nullptr);
        ::execve(program, argv, envp);
        fail(errno);
    }
    ::close(report[1]);
    int err = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &err, sizeof err);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof err)) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
        return std::unexpected(err);
    }
    return pid;
}

} // namespace

std::expected<ChildProcess, int> spawn_process(SpawnRequest const& request)
{
    std::string program = request.program.string();
    std::vector<char*> argv;
    argv.reserve(request.args.size() + 2);
    argv.push_back(program.data());
    std::vector<std::string> args = request.args;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_strings;
    std::vector<char*> envp;
    char** env_array = environ;
    if (request.env) {
        env_strings.reserve(request.env->size());
        for (auto const& [name, value] : *request.env)
            env_strings.push_back(name + "=" + value);
        for (auto& entry : env_strings)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        env_array = envp.data();
    }

    pid_t pid = -1;
    if (request.dies_with_spawning_thread) {
        auto forked = fork_and_exec(request, program.c_str(), argv.data(), env_array);
        if (!forked)
            return std::unexpected(forked.error());
        pid = *forked;
    } else {
        SpawnSetup setup;
        if (int rc = setup.prepare(request))
            return std::unexpected(rc);
        if (int rc = posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), env_array))
            return std::unexpected(rc);
    }
    ChildProcess child(pid);
    child.m_leads_group = request.own_process_group;
    return child;
}

std::expected<void, int> spawn_detached(SpawnRequest const& request)
{
    auto child = spawn_process(request);
    if (!child)
        return std::unexpected(child.error());
    try {
        std::thread([process = std::move(*child)]() mutable { (void)process.wait(); }).detach();
    } catch (std::system_error const&) {
        // Without a reaper thread the process would end as a zombie; it has to go.
        return std::unexpected(EAGAIN);
    }
    return {};
}

std::expected<AppendPair, std::string> open_append_pair(std::filesystem::path const& path)
{
    auto opened = open_regular_file(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (!opened)
        return std::unexpected(std::move(opened.error()));
    int second = ::fcntl(opened->get(), F_DUPFD_CLOEXEC, 0);
    if (second < 0)
        return std::unexpected(os_error_text(errno));
    return AppendPair { opened->release(), second };
}

void close_fd(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

} // namespace tolvek
