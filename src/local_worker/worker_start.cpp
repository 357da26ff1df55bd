/*
 * Gathers what the local worker needs at start-up and hands it to a detached supervisor thread,
 * registering a ManagedSupervisor whatever the outcome. start_local_worker calls start_supervisor,
 * which finds the node runtime and entry script, resolves the data folder, reads or makes the
 * secret, picks a port and spawns the thread. The first step that fails supplies the
 * unavailability reason. stop_local_worker later uses that same registered record to set stop and
 * kill the child.
 */
#include "local_worker/worker_start.h"

#include "bridge_core/shell_log.h"
#include "bridge_core/thread_name.h"
#include "local_worker/port_owner.h"
#include "local_worker/read_file.h"
#include "support/os_error.h"
#include "support/private_folder.h"
#include "support/random.h"
#include "support/regular_file.h"
#include "support/text.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

namespace tolvek {

namespace fs = std::filesystem;

namespace {

bool is_regular_following_links(fs::path const& path)
{
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file counts. A missing path, a dangling
    // link or a folder does not.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> utf8_env(EnvLookup const& env, char const* name)
{
    // A variable that is unset or not valid UTF-8 is treated as unset, so its candidate is skipped
    // rather than used in mangled form.
    auto value = env(name);
    if (!value || !is_valid_utf8(*value))
        return std::nullopt;
    return value;
}

std::optional<fs::path> running_executable_dir()
{
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // When /proc/self/exe cannot be read, no candidate beside the executable is added and the
    // search goes on with the rest.
    if (ec)
        return std::nullopt;
    return exe.parent_path();
}

// The secret travels in an HTTP header: a control character (CR and LF above all) would end or
// split that header, so a secret holding one is as unusable as a short one. Tab may stand inside.
bool fits_header_value(std::string_view text)
{
    return std::ranges::none_of(text, [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7f;
    });
}

std::optional<fs::path> optional_dir(std::expected<fs::path, std::string> const& dir)
{
    // The error text is dropped: a resource folder that cannot be resolved only removes the
    // resource-based candidates.
    if (!dir)
        return std::nullopt;
    return *dir;
}

} // namespace

std::expected<fs::path, std::string> worker_data_dir(ShellHandle const& shell)
{
    if (auto app_data = shell.app_data_dir())
        return *app_data / WORKER_DATA_FOLDER_NAME;
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    // If the system's temporary folder cannot be resolved, "/tmp" is used as the base instead.
    if (ec)
        temp = "/tmp";
    fs::path folder = temp / WORKER_FALLBACK_FOLDER_NAME;
    // The fallback folder is only returned after make_own_private_folder accepts it. It sits in
    // ground others can write to, unlike the app data path, which is returned unchecked.
    if (!make_own_private_folder(folder))
        return std::unexpected(fmt::format(
            "{} is not this user's own (another owner, or writable by others)", to_valid_utf8(folder.string())));
    return folder;
}

std::optional<fs::path> find_node_runtime(WorkerStartOptions const& options, std::optional<fs::path> const& resource_dir)
{
    std::vector<fs::path> candidates;
    if (auto value = utf8_env(options.env, "TOLVEK_NODE"))
        candidates.emplace_back(*value);
    if (auto exe_dir = options.executable_dir ? options.executable_dir : running_executable_dir())
        candidates.push_back(*exe_dir / "node");
    if (resource_dir)
        candidates.push_back(*resource_dir / "binaries" / "node");
    if (auto path_var = utf8_env(options.env, "PATH")) {
        std::string_view rest = *path_var;
        // For PATH "/usr/bin::/opt/x" the loop adds /usr/bin/node, then node, then /opt/x/node.
        // The last entry is added before the npos check ends the loop.
        for (;;) {
            auto colon = rest.find(':');
            std::string_view entry = rest.substr(0, colon);
            // An empty entry means the working folder: the relative path "node".
            candidates.push_back(entry.empty() ? fs::path("node") : fs::path(entry) / "node");
            if (colon == std::string_view::npos)
                break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (auto const& fixed : options.fixed_node_paths)
        candidates.push_back(fixed);

    // Candidates are not deduplicated, so a path that appears twice is simply checked twice. The
    // first regular file ends the search.
    for (auto const& candidate : candidates) {
        if (is_regular_following_links(candidate))
            return candidate;
    }
    return std::nullopt;
}

std::optional<fs::path> find_worker_entry(EnvLookup const& env, std::optional<fs::path> const& resource_dir)
{
    // A TOLVEK_LOCAL_WORKER_ENTRY that does not name a regular file does not fail the search. It
    // falls through to the bundled script.
    if (auto value = utf8_env(env, "TOLVEK_LOCAL_WORKER_ENTRY"); value && is_regular_following_links(*value))
        return fs::path(*value);
    if (resource_dir) {
        fs::path bundled = *resource_dir / "dorvin-worker" / "bundle" / "dist" / "index.js";
        if (is_regular_following_links(bundled))
            return bundled;
    }
    return std::nullopt;
}

std::expected<std::string, std::string> read_or_make_worker_secret(fs::path const& data_dir)
{
    fs::path file = data_dir / WORKER_SECRET_FILE;
    // Made owner-only, or tightened when an older start left it open to others. Only a new secret
    // needs it made.
    auto made = make_owner_only_folder(data_dir);
    if (auto content = read_small_file(file); content && is_valid_utf8(*content)) {
        // Trimming first means a trailing newline or surrounding spaces neither count toward the
        // 32 bytes nor trip fits_header_value.
        std::string trimmed = trim_white_space(*content);
        if (trimmed.size() >= 32 && fits_header_value(trimmed))
            return trimmed;
    }
    // Reached only when no usable secret exists. The folder error recorded above now becomes the
    // reason, since a new secret needs the folder.
    if (!made)
        return std::unexpected(fmt::format("data dir: {}", made.error()));

    // The 32 random bytes become 64 hex digits, high nibble first. For example byte 0xa7 adds "a"
    // then "7".
    unsigned char bytes[32];
    try {
        secure_random_bytes(bytes, sizeof bytes);
    } catch (std::exception const& fault) {
        return std::unexpected(fmt::format("secret: {}", fault.what()));
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string secret;
    secret.reserve(64);
    for (unsigned char byte : bytes) {
        secret.push_back(HEX[byte >> 4]);
        secret.push_back(HEX[byte & 0x0f]);
    }

    // Created owner-only, so the secret is never readable by others, not even for a moment; written
    // only into a regular file of its own, never through a link or into a FIFO.
    auto opened = open_regular_file(file, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    if (!opened)
        return std::unexpected(fmt::format("secret: {}", opened.error()));
    if (auto written = write_whole(opened->get(), secret); !written)
        return std::unexpected(fmt::format("secret: {}", written.error()));
    // An older file keeps its old mode through O_TRUNC; tighten it. A failure here is harmless.
    (void)::fchmod(opened->get(), 0600);
    // The descriptor is released from its wrapper before close so it is not closed twice. EINTR
    // from close is not treated as a failure.
    if (::close(opened->release()) != 0 && errno != EINTR)
        return std::unexpected(fmt::format("secret: {}", os_error_text(errno)));
    return secret;
}

void start_local_worker(ShellRef const& shell)
{
    start_local_worker(shell, WorkerStartOptions {});
}

// Returns the unavailability reason, or none with `started` filled. `started` is set only after
// the thread exists, so a failed thread start leaves it empty. The data folder is resolved first,
// but its error is reported only after the node and entry checks, so a missing runtime takes
// precedence.
static std::optional<std::string> start_supervisor(ShellHandle& shell, WorkerStartOptions const& options,
    std::shared_ptr<SupervisorShared>& started)
{
    auto resource_dir = optional_dir(shell.resource_dir());
    auto data_folder = worker_data_dir(shell);

    auto node = find_node_runtime(options, resource_dir);
    auto entry = find_worker_entry(options.env, resource_dir);
    if (!node) {
        // This is the only log line on failure paths. Every later failure returns its reason
        // without logging.
        shell_log(shell, NODE_NOT_FOUND_LOG);
        return "node runtime not found";
    }
    shell_log(shell, fmt::format("local worker: node runtime at {}", to_valid_utf8(node->string())));
    if (!entry)
        return "local worker is not bundled with this build";

    if (!data_folder)
        return fmt::format("data dir: {}", data_folder.error());
    fs::path const& data_dir = *data_folder;
    auto secret = read_or_make_worker_secret(data_dir);
    if (!secret)
        return secret.error();

    // The port is picked before the thread starts. The preferred port also travels in the launch
    // so a port chosen again later starts from the same preference.
    std::uint16_t port = pick_worker_port(options.preferred_port);
    auto shared = std::make_shared<SupervisorShared>(std::move(*secret), port);
    WorkerLaunch launch { *node, *entry, data_dir, shared, options.preferred_port };
    try {
        // The thread owns the moved launch and the clock. Since it is detached and nothing joins
        // it, launch.shared keeps the shared record alive for as long as the thread runs.
        std::thread([launch = std::move(launch), clock = options.clock]() mutable {
            set_current_thread_name(WORKER_THREAD_NAME);
            supervise_worker(std::move(launch), std::move(clock));
        }).detach();
    } catch (std::system_error const& error) {
        // std::thread reports a failed start as std::system_error. The shared record is then
        // dropped and the reason names the system error.
        return fmt::format("supervisor thread: {}", os_error_text(error.code().value()));
    }
    started = std::move(shared);
    return std::nullopt;
}

void start_local_worker(ShellRef const& shell, WorkerStartOptions const& options)
{
    auto managed = std::make_shared<ManagedSupervisor>();
    std::shared_ptr<SupervisorShared> shared;
    auto reason = start_supervisor(*shell, options, shared);
    // Exactly one member of ManagedSupervisor is filled, as its readers expect. A missing reason
    // still becomes "unavailable".
    if (shared)
        managed->shared = std::move(shared);
    else
        managed->unavailable_reason = reason.value_or("unavailable");
    shell->manage<ManagedSupervisor>(std::move(managed));
}

void stop_local_worker(ShellHandle& shell)
{
    auto managed = shell.try_state<ManagedSupervisor>();
    if (!managed || !managed->shared)
        return;
    // stop is set before the child is killed, so when the supervisor notices the worker ended, its
    // loop already sees stop.
    managed->shared->stop.store(true);
    stop_worker_child(*managed->shared);
}

} // namespace tolvek
