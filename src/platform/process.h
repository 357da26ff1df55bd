#pragma once

// Child processes: start a program with an explicit argument list and environment, with its
// standard descriptors redirected, then ask whether it ended, kill it and reap it.
//
// Arguments and environment are passed to the kernel as they stand; nothing goes through a shell.
// A ChildProcess reaps its process exactly once: try_wait, wait and kill_and_wait all record the
// end, and none of them signals a process that has already been reaped (its id may belong to
// someone else by then). A ChildProcess is not thread-safe; callers share one behind a lock.
// Destroying one whose process was never reaped kills and reaps it, so no zombie is left behind.
//
// A child spawned with own_process_group takes its group with it however it ends: killed, or
// ending by itself. Once its end is seen, and before it is reaped (while its id, and so the group
// id, cannot be given to anyone else), whatever is still in its group gets SIGKILL. A process that
// made a group or session of its own is left alone.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvek {

// How a finished process ended.
struct ExitStatus {
    bool signaled { false };
    int code { 0 };   // the exit code when not signaled
    int signal { 0 }; // the signal number when signaled

    bool success() const { return !signaled && code == 0; }
    bool operator==(ExitStatus const&) const = default;
    // "exit status: 3" or "signal: 9 (SIGKILL)".
    std::string describe() const;
};

// One environment: name -> value.
using Environment = std::map<std::string, std::string>;

// The calling process's environment as it stands now.
Environment current_environment();

// What happens to one of the child's standard descriptors.
struct StdioSpec {
    enum class Kind { Inherit, Null, Fd };
    Kind kind { Kind::Inherit };
    int fd { -1 }; // for Kind::Fd: duplicated into the child; the caller keeps (and closes) its own

    static StdioSpec inherit() { return {}; }
    static StdioSpec null() { return { Kind::Null, -1 }; }
    static StdioSpec from_fd(int descriptor) { return { Kind::Fd, descriptor }; }
};

struct SpawnRequest {
    std::filesystem::path program;  // used as given: no PATH search
    std::vector<std::string> args;  // after the program name
    std::optional<Environment> env; // none: inherit the caller's environment
    StdioSpec stdin_spec { StdioSpec::null() };
    StdioSpec stdout_spec {};
    StdioSpec stderr_spec {};
    // The child leads a process group of its own, whose id is its process id. What it starts stays
    // in that group unless it makes a group or session of its own, and the group ends with the
    // child (see above).
    bool own_process_group { false };
    // The kernel sends the child SIGKILL when the thread that spawned it ends, and so when the
    // whole process ends, however it ends (SIGKILL included). Spawn only from a thread that lives
    // at least as long as the child is meant to.
    bool dies_with_spawning_thread { false };
};

class ChildProcess {
public:
    ChildProcess() = default;
    explicit ChildProcess(pid_t pid)
        : m_pid(pid)
    {
    }
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(ChildProcess const&) = delete;
    ChildProcess& operator=(ChildProcess const&) = delete;
    ~ChildProcess();

    pid_t pid() const { return m_pid; }
    bool valid() const { return m_pid > 0; }
    bool reaped() const { return m_status.has_value(); }
    std::optional<ExitStatus> const& exit_status() const { return m_status; }

    // Without blocking: the exit status when the process has ended (reaping it, after ending
    // what is left of its group), none while it runs. A system error is reported as such.
    std::expected<std::optional<ExitStatus>, int> try_wait();

    // Blocks until the process ends and reaps it (interrupted waits are resumed). ECHILD (someone
    // else reaped it) makes the handle forget the id, so it is never signalled afterwards.
    std::expected<ExitStatus, int> wait();

    // SIGKILL (a failure to send is ignored), then wait. Does nothing once reaped. A child spawned
    // with own_process_group takes its whole process group with it: everything in the group is
    // killed in one go, including what it forks meanwhile; a process that left the group (a new
    // group or session of its own) is left alone. The other members are reaped by whoever adopts
    // them.
    void kill_and_wait();

private:
    friend std::expected<ChildProcess, int> spawn_process(SpawnRequest const& request);

    // Whether the group leader has ended, seen without reaping it; flags may add WNOHANG, else it
    // waits for the end (interrupted waits are resumed).
    std::expected<bool, int> leader_ended(int flags);
    // SIGKILL to every process in the group the child leads.
    void end_group();

    pid_t m_pid { -1 };
    bool m_leads_group { false };
    std::optional<ExitStatus> m_status;
};

// Starts the program. The error is the system's error number (for example ENOENT when the
// program does not exist, EACCES when it may not be run).
std::expected<ChildProcess, int> spawn_process(SpawnRequest const& request);

// Starts the program and lets it live on its own: nobody keeps its handle, and a small detached
// thread reaps it when it ends so that it never lingers as a zombie.
std::expected<void, int> spawn_detached(SpawnRequest const& request);

// Opens a file for appending (creating it owner-only, 0600: the logs a child writes into the app's
// own folders are the user's alone) and returns a second descriptor to the same open file as well,
// both close-on-exec, for a child's standard output and error. Only a regular file is opened,
// without blocking (open_regular_file): a FIFO at the name cannot hold the caller. The error is the
// system's error text or NOT_A_REGULAR_FILE_ERROR.
struct AppendPair {
    int first { -1 };
    int second { -1 };
};
std::expected<AppendPair, std::string> open_append_pair(std::filesystem::path const& path);
void close_fd(int fd);

} // namespace tolvek
