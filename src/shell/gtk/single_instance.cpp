#include "shell/gtk/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>

#include <fmt/format.h>

namespace tolvek::gtk {

namespace {

constexpr char k_magic[4] = { 'T', 'V', 'K', '1' };
constexpr std::uint32_t k_max_items = 65536;
constexpr std::size_t k_max_bytes = 4 * 1024 * 1024;
constexpr char k_ack = 'K';
constexpr int k_peer_io_timeout_ms = 5000;

std::string errno_text(int error)
{
    return fmt::format("{} (os error {})", std::strerror(error), error);
}

// Reads exactly n bytes, waiting at most until the deadline of this connection.
bool read_exact(int fd, void* buffer, std::size_t n)
{
    auto* out = static_cast<unsigned char*>(buffer);
    while (n > 0) {
        pollfd p { fd, POLLIN, 0 };
        int ready = ::poll(&p, 1, k_peer_io_timeout_ms);
        if (ready <= 0) {
            if (ready < 0 && errno == EINTR)
                continue;
            return false;
        }
        ssize_t got = ::read(fd, out, n);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        out += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

bool write_all(int fd, void const* buffer, std::size_t n)
{
    auto const* in = static_cast<unsigned char const*>(buffer);
    while (n > 0) {
        ssize_t put = ::send(fd, in, n, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        in += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

bool peer_is_us(int fd)
{
    ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    return cred.uid == ::geteuid();
}

void append_u32(std::string& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

bool read_u32(int fd, std::uint32_t& value)
{
    unsigned char bytes[4];
    if (!read_exact(fd, bytes, 4))
        return false;
    value = std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16
        | std::uint32_t(bytes[3]) << 24;
    return true;
}

std::string encode_hand_over(HandOver const& hand_over)
{
    std::string out(k_magic, sizeof k_magic);
    append_u32(out, static_cast<std::uint32_t>(hand_over.args.size() + 1));
    append_u32(out, static_cast<std::uint32_t>(hand_over.cwd.size()));
    out += hand_over.cwd;
    for (auto const& arg : hand_over.args) {
        append_u32(out, static_cast<std::uint32_t>(arg.size()));
        out += arg;
    }
    return out;
}

std::optional<HandOver> read_hand_over(int fd)
{
    char magic[4];
    if (!read_exact(fd, magic, 4) || std::memcmp(magic, k_magic, 4) != 0)
        return std::nullopt;
    std::uint32_t count = 0;
    if (!read_u32(fd, count) || count == 0 || count > k_max_items)
        return std::nullopt;
    HandOver result;
    std::size_t total = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t len = 0;
        if (!read_u32(fd, len))
            return std::nullopt;
        total += len;
        if (total > k_max_bytes)
            return std::nullopt;
        std::string item(len, '\0');
        if (len > 0 && !read_exact(fd, item.data(), len))
            return std::nullopt;
        if (i == 0)
            result.cwd = std::move(item);
        else
            result.args.push_back(std::move(item));
    }
    return result;
}

std::expected<sockaddr_un, std::string> socket_address(std::filesystem::path const& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    auto const& text = path.native();
    if (text.size() >= sizeof address.sun_path)
        return std::unexpected(fmt::format("the instance socket path is too long: {}", text));
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// Sends the hand-over to the running instance and waits for its answer.
std::expected<void, std::string> send_hand_over(std::filesystem::path const& socket_path, HandOver const& hand_over)
{
    auto address = socket_address(socket_path);
    if (!address)
        return std::unexpected(address.error());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::unexpected(errno_text(errno));
    auto fail = [fd](std::string text) {
        ::close(fd);
        return std::unexpected(std::move(text));
    };
    if (::connect(fd, reinterpret_cast<sockaddr const*>(&*address), sizeof *address) != 0)
        return fail(errno_text(errno));
    if (!peer_is_us(fd))
        return fail("the running instance belongs to another user");
    auto const frame = encode_hand_over(hand_over);
    if (!write_all(fd, frame.data(), frame.size()))
        return fail("the running instance did not take the arguments");
    char ack = 0;
    if (!read_exact(fd, &ack, 1) || ack != k_ack)
        return fail("the running instance did not answer");
    ::close(fd);
    return {};
}

} // namespace

struct SingleInstance::Running {
    int listen_fd = -1;
    std::atomic<bool> stopping { false };
    Callback callback;
};

struct SingleInstanceAccess {
    static std::unique_ptr<SingleInstance> make(std::filesystem::path folder, int lock_fd, int listen_fd)
    {
        std::unique_ptr<SingleInstance> guard(new SingleInstance());
        guard->m_folder = std::move(folder);
        guard->m_lock_fd = lock_fd;
        guard->m_listen_fd = listen_fd;
        return guard;
    }
};

namespace {

void serve(std::shared_ptr<SingleInstance::Running> running)
{
    for (;;) {
        int fd = ::accept4(running->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (running->stopping.load()) {
            if (fd >= 0)
                ::close(fd);
            break;
        }
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE || errno == ENOBUFS
                || errno == ENOMEM) {
                if (errno != EINTR && errno != ECONNABORTED)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            break;
        }
        std::optional<HandOver> hand_over;
        try {
            if (peer_is_us(fd))
                hand_over = read_hand_over(fd);
        } catch (...) {
            // Out of memory for a large hand-over: refuse this one, keep listening.
            hand_over.reset();
        }
        if (hand_over)
            (void)write_all(fd, &k_ack, 1);
        ::close(fd);
        if (!hand_over)
            continue;
        try {
            running->callback(*hand_over);
        } catch (std::exception const& error) {
            std::fprintf(stderr, "fault while taking over a second launch: %s\n", error.what());
        } catch (...) {
            std::fprintf(stderr, "fault while taking over a second launch\n");
        }
    }
    ::close(running->listen_fd);
}

} // namespace

SingleInstance::~SingleInstance()
{
    if (m_running) {
        m_running->stopping.store(true);
        // Wakes the listening thread's accept; it closes the socket itself.
        ::shutdown(m_running->listen_fd, SHUT_RDWR);
    } else if (m_listen_fd >= 0) {
        ::close(m_listen_fd);
    }
    // Still the lock holder: nobody else can have bound the socket path.
    ::unlink((m_folder / "instance.sock").c_str());
    if (m_lock_fd >= 0)
        ::close(m_lock_fd);
}

void SingleInstance::start(Callback callback)
{
    if (m_running)
        return;
    m_running = std::make_shared<Running>();
    m_running->listen_fd = m_listen_fd;
    m_running->callback = std::move(callback);
    std::thread thread(serve, m_running);
    pthread_setname_np(thread.native_handle(), "tolvek-instance");
    thread.detach();
}

std::expected<std::filesystem::path, std::string> instance_folder(std::string const& bundle_id)
{
    std::filesystem::path folder;
    char const* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat base {};
    // A runtime folder that is set but missing (a stale session's) is no reason not to start.
    if (runtime && runtime[0] == '/' && ::stat(runtime, &base) == 0 && S_ISDIR(base.st_mode))
        folder = std::filesystem::path(runtime) / bundle_id;
    else
        folder = std::filesystem::path("/tmp") / fmt::format("{}-{}", bundle_id, ::geteuid());

    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(fmt::format("cannot create {}: {}", folder.native(), errno_text(errno)));
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0)
        return std::unexpected(fmt::format("cannot inspect {}: {}", folder.native(), errno_text(errno)));
    if (!S_ISDIR(info.st_mode))
        return std::unexpected(fmt::format("{} is not a folder", folder.native()));
    if (info.st_uid != ::geteuid())
        return std::unexpected(fmt::format("{} belongs to another user", folder.native()));
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return std::unexpected(fmt::format("cannot restrict {}: {}", folder.native(), errno_text(errno)));
    return folder;
}

std::expected<std::variant<FirstInstance, HandedOver>, std::string> acquire_single_instance(
    std::string const& bundle_id, HandOver const& hand_over, std::chrono::milliseconds timeout)
{
    auto folder = instance_folder(bundle_id);
    if (!folder)
        return std::unexpected(folder.error());
    auto const lock_path = *folder / "instance.lock";
    auto const socket_path = *folder / "instance.sock";
    auto address = socket_address(socket_path);
    if (!address)
        return std::unexpected(address.error());

    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0)
        return std::unexpected(fmt::format("cannot open {}: {}", lock_path.native(), errno_text(errno)));

    auto const deadline = std::chrono::steady_clock::now() + timeout;
    std::string last_error;
    for (;;) {
        if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
            // We are the running instance; a socket left by a dead one is replaced.
            ::unlink(socket_path.c_str());
            int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (listen_fd < 0) {
                int error = errno;
                ::close(lock_fd);
                return std::unexpected(errno_text(error));
            }
            mode_t old_mask = ::umask(077);
            int bound = ::bind(listen_fd, reinterpret_cast<sockaddr const*>(&*address), sizeof *address);
            int bind_error = errno;
            ::umask(old_mask);
            if (bound != 0 || ::listen(listen_fd, 16) != 0) {
                int error = bound != 0 ? bind_error : errno;
                ::close(listen_fd);
                ::close(lock_fd);
                return std::unexpected(fmt::format("cannot listen on {}: {}", socket_path.native(), errno_text(error)));
            }
            return FirstInstance { SingleInstanceAccess::make(*folder, lock_fd, listen_fd) };
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            int error = errno;
            ::close(lock_fd);
            return std::unexpected(fmt::format("cannot lock {}: {}", lock_path.native(), errno_text(error)));
        }
        auto sent = send_hand_over(socket_path, hand_over);
        if (sent) {
            ::close(lock_fd);
            return HandedOver {};
        }
        last_error = sent.error();
        if (std::chrono::steady_clock::now() >= deadline) {
            ::close(lock_fd);
            return std::unexpected(fmt::format("another instance is running but did not answer: {}", last_error));
        }
        // The running instance may be between taking the lock and listening, or just ending.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace tolvek::gtk
