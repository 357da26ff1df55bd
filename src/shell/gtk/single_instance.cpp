#include "shell/gtk/single_instance.h"

#include "shell/gtk/gtk_shell.h"
#include "support/os_error.h"
#include "support/private_folder.h"
#include "support/regular_file.h"
#include "support/unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include <fmt/format.h>

namespace tolvek::gtk {

namespace {

constexpr char k_magic[4] = { 'T', 'V', 'K', '1' };
constexpr std::uint32_t k_max_items = 65536;
constexpr char k_ack = 'K';
constexpr int k_peer_io_timeout_ms = 5000;
// How long the running instance gives one connection to deliver its whole hand-over.
constexpr std::chrono::milliseconds k_peer_deadline(5000);
// Connections served at once; a further one replaces the oldest.
constexpr std::size_t k_max_peers = 32;
constexpr std::size_t k_read_chunk = 64 * 1024;
// In the app data folder: the lock, and the record of where the running instance listens.
constexpr char const* k_lock_name = "instance.lock";
constexpr char const* k_address_record_name = "instance.address";
constexpr char const* k_address_record_temp_name = "instance.address.tmp";

// Reads exactly n bytes, waiting at most k_peer_io_timeout_ms for each part.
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

std::uint32_t u32_at(std::string_view bytes, std::size_t at)
{
    auto byte = [&](std::size_t i) { return std::uint32_t(static_cast<unsigned char>(bytes[at + i])); };
    return byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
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

enum class Frame { Incomplete, Invalid, Complete };

// Progress through a frame as its bytes arrive, so that each length field is read once.
struct FrameScan {
    std::size_t at = 0; // where the next length field starts; 0 before the header
    std::uint32_t count = 0;
    std::uint32_t seen = 0;
};

// A whole frame (nothing may follow it), a valid beginning, or bytes that can never become a frame.
Frame scan_frame(FrameScan& scan, std::string_view bytes)
{
    if (scan.at == 0) {
        std::size_t const header = sizeof k_magic + 4;
        if (std::memcmp(bytes.data(), k_magic, std::min(bytes.size(), sizeof k_magic)) != 0)
            return Frame::Invalid;
        if (bytes.size() < header)
            return Frame::Incomplete;
        scan.count = u32_at(bytes, sizeof k_magic);
        if (scan.count == 0 || scan.count > k_max_items)
            return Frame::Invalid;
        scan.at = header;
    }
    for (; scan.seen < scan.count; ++scan.seen) {
        if (bytes.size() < scan.at + 4)
            return Frame::Incomplete;
        scan.at += 4 + std::size_t(u32_at(bytes, scan.at));
        if (scan.at > HAND_OVER_MAX_BYTES)
            return Frame::Invalid;
    }
    if (bytes.size() < scan.at)
        return Frame::Incomplete;
    return bytes.size() == scan.at ? Frame::Complete : Frame::Invalid;
}

// The hand-over of a frame that scan_frame found complete.
HandOver decode_frame(std::string_view bytes)
{
    std::uint32_t const count = u32_at(bytes, sizeof k_magic);
    std::size_t at = sizeof k_magic + 4;
    HandOver result;
    result.args.reserve(count - 1);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::size_t const len = u32_at(bytes, at);
        std::string item(bytes.substr(at + 4, len));
        at += 4 + len;
        if (i == 0)
            result.cwd = std::move(item);
        else
            result.args.push_back(std::move(item));
    }
    return result;
}

// The address of the socket `name` in the folder open as `folder_fd`. Reached through the
// descriptor, it fits a Unix socket address however long the folder's own path is.
std::expected<sockaddr_un, std::string> socket_address_in(int folder_fd, std::string_view name)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    auto const text = fmt::format("/proc/self/fd/{}/{}", folder_fd, name);
    if (text.size() >= sizeof address.sun_path)
        return std::unexpected(fmt::format("the instance socket name is too long: {}", name));
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// A folder opened for the *at calls and the socket's address, with the path it was found by.
struct OpenFolder {
    std::filesystem::path path;
    UniqueFd fd;
    struct stat info {};
};

// Opens `folder` without following a link at its name; refused when it is not a folder of this
// user. Needs no right on the folder itself, so another user's folder is named as such.
std::expected<OpenFolder, std::string> open_own_folder(std::filesystem::path const& folder)
{
    OpenFolder open { folder, UniqueFd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)), {} };
    if (!open.fd) {
        int const error = errno;
        if (error == ENOTDIR || error == ELOOP)
            return std::unexpected(fmt::format("{} is not a folder", folder.native()));
        return std::unexpected(fmt::format("cannot open {}: {}", folder.native(), os_error_text(error)));
    }
    if (::fstat(open.fd.get(), &open.info) != 0)
        return std::unexpected(fmt::format("cannot inspect {}: {}", folder.native(), os_error_text(errno)));
    if (open.info.st_uid != ::geteuid())
        return std::unexpected(fmt::format("{} belongs to another user", folder.native()));
    return open;
}

// Sends the hand-over to the running instance at `socket_path` and waits for its answer. The
// socket's folder must be this user's and closed to others, as the running instance makes it.
std::expected<void, std::string> send_hand_over(std::filesystem::path const& socket_path, std::string const& frame)
{
    auto const name = socket_path.filename();
    if (!socket_path.is_absolute() || name.empty() || name == "." || name == "..")
        return std::unexpected(fmt::format("the recorded socket is not a path: {}", socket_path.native()));
    auto folder = open_own_folder(socket_path.parent_path());
    if (!folder)
        return std::unexpected(folder.error());
    if ((folder->info.st_mode & 077) != 0)
        return std::unexpected(fmt::format("{} is open to other users", folder->path.native()));
    auto address = socket_address_in(folder->fd.get(), name.native());
    if (!address)
        return std::unexpected(address.error());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return std::unexpected(os_error_text(errno));
    // A running instance that stops reading must not hold this launch.
    timeval send_timeout { k_peer_io_timeout_ms / 1000, 0 };
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
    if (::connect(fd.get(), reinterpret_cast<sockaddr const*>(&*address), sizeof *address) != 0)
        return std::unexpected(os_error_text(errno));
    if (!peer_is_us(fd.get()))
        return std::unexpected(std::string("the running instance belongs to another user"));
    if (!write_all(fd.get(), frame.data(), frame.size()))
        return std::unexpected(std::string("the running instance did not take the arguments"));
    char ack = 0;
    if (!read_exact(fd.get(), &ack, 1) || ack != k_ack)
        return std::unexpected(std::string("the running instance did not answer"));
    return {};
}

// Writes to an eventfd wake the listening thread.
void wake(int fd)
{
    std::uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) { }
}

} // namespace

// Shared by the guard and its listening thread; the last of them to let go closes the sockets.
struct SingleInstance::Running {
    ~Running()
    {
        ::close(listen_fd);
        ::close(wake_fd);
    }
    int listen_fd = -1;
    int wake_fd = -1;
    std::atomic<bool> stopping { false };
    std::mutex lock;
    Callback callback; // empty until start
    std::deque<HandOver> waiting;
};

struct SingleInstanceAccess {
    static std::unique_ptr<SingleInstance> make(UniqueFd data_folder, UniqueFd lock, UniqueFd socket_folder,
        std::filesystem::path socket_path, std::shared_ptr<SingleInstance::Running> running)
    {
        std::unique_ptr<SingleInstance> guard(new SingleInstance());
        guard->m_data_folder = std::move(data_folder);
        guard->m_lock = std::move(lock);
        guard->m_socket_folder = std::move(socket_folder);
        guard->m_socket_path = std::move(socket_path);
        guard->m_running = std::move(running);
        return guard;
    }
};

namespace {

using Clock = std::chrono::steady_clock;

struct Peer {
    int fd = -1;
    Clock::time_point deadline;
    std::string received;
    FrameScan scan;
};

void close_peer(Peer& peer)
{
    ::close(peer.fd);
    peer.fd = -1;
}

// Takes the waiting connections; false when the system is out of descriptors or memory (the rest
// wait in the backlog).
bool accept_peers(SingleInstance::Running& running, std::vector<Peer>& peers)
{
    // A bounded round, so that connecting without end cannot keep the thread from reading.
    for (std::size_t round = 0; round < k_max_peers; ++round) {
        int fd = ::accept4(running.listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        if (!peer_is_us(fd)) {
            ::close(fd);
            continue;
        }
        if (peers.size() >= k_max_peers) {
            auto oldest = std::min_element(
                peers.begin(), peers.end(), [](Peer const& a, Peer const& b) { return a.deadline < b.deadline; });
            close_peer(*oldest);
            peers.erase(oldest);
        }
        peers.push_back(Peer { fd, Clock::now() + k_peer_deadline, {}, {} });
    }
    return true;
}

// Reads what the peer has sent; a whole hand-over is answered and queued, and the peer closed.
void read_peer(SingleInstance::Running& running, Peer& peer)
{
    char chunk[k_read_chunk];
    for (;;) {
        ssize_t got = ::read(peer.fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (got <= 0) {
            close_peer(peer);
            return;
        }
        peer.received.append(chunk, static_cast<std::size_t>(got));
        switch (scan_frame(peer.scan, peer.received)) {
        case Frame::Incomplete:
            continue;
        case Frame::Invalid:
            close_peer(peer);
            return;
        case Frame::Complete: {
            HandOver hand_over = decode_frame(peer.received);
            (void)write_all(peer.fd, &k_ack, 1);
            close_peer(peer);
            std::lock_guard hold(running.lock);
            running.waiting.push_back(std::move(hand_over));
            return;
        }
        }
    }
}

void deliver_waiting(SingleInstance::Running& running)
{
    std::deque<HandOver> ready;
    SingleInstance::Callback callback;
    {
        std::lock_guard hold(running.lock);
        if (!running.callback)
            return;
        ready.swap(running.waiting);
        callback = running.callback;
    }
    for (auto const& hand_over : ready) {
        try {
            callback(hand_over);
        } catch (std::exception const& error) {
            std::fprintf(stderr, "fault while taking over a second launch: %s\n", error.what());
        } catch (...) {
            std::fprintf(stderr, "fault while taking over a second launch\n");
        }
    }
}

// One thread serves every connection: each gets until its deadline to deliver its hand-over, and a
// slow one never holds the others.
void serve(std::shared_ptr<SingleInstance::Running> running)
{
    std::vector<Peer> peers;
    std::vector<pollfd> waits;
    while (!running->stopping.load()) {
        waits.clear();
        waits.push_back({ running->wake_fd, POLLIN, 0 });
        waits.push_back({ running->listen_fd, POLLIN, 0 });
        auto next_deadline = Clock::time_point::max();
        for (auto const& peer : peers) {
            waits.push_back({ peer.fd, POLLIN, 0 });
            next_deadline = std::min(next_deadline, peer.deadline);
        }
        int timeout = -1;
        if (!peers.empty()) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(next_deadline - Clock::now()).count();
            timeout = static_cast<int>(std::clamp<long long>(left, 0, k_peer_deadline.count()));
        }
        int ready = ::poll(waits.data(), waits.size(), timeout);
        if (ready < 0 && errno != EINTR) {
            // Nothing a retry would mend quickly (out of memory): breathe, then go on.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        if (running->stopping.load())
            break;
        if (ready > 0 && waits[0].revents != 0) {
            std::uint64_t count = 0;
            (void)!::read(running->wake_fd, &count, sizeof count);
        }
        for (std::size_t i = 0; ready > 0 && i < peers.size(); ++i) {
            if (waits[i + 2].revents != 0) {
                try {
                    read_peer(*running, peers[i]);
                } catch (...) {
                    // Out of memory for a large hand-over: refuse this one.
                    close_peer(peers[i]);
                }
            }
        }
        auto const now = Clock::now();
        for (auto& peer : peers) {
            if (peer.fd >= 0 && peer.deadline <= now)
                close_peer(peer);
        }
        std::erase_if(peers, [](Peer const& peer) { return peer.fd < 0; });
        if (ready > 0 && waits[1].revents != 0 && !accept_peers(*running, peers))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        deliver_waiting(*running);
    }
    for (auto& peer : peers)
        close_peer(peer);
}

} // namespace

SingleInstance::~SingleInstance()
{
    if (m_running) {
        m_running->stopping.store(true);
        wake(m_running->wake_fd);
    }
    // Still the lock holder: the record and the socket are this instance's own.
    ::unlinkat(m_data_folder.get(), k_address_record_name, 0);
    ::unlinkat(m_socket_folder.get(), m_socket_path.filename().c_str(), 0);
}

void SingleInstance::start(Callback callback)
{
    {
        std::lock_guard hold(m_running->lock);
        if (m_running->callback)
            return;
        m_running->callback = std::move(callback);
    }
    wake(m_running->wake_fd);
}

namespace {

// The user's cache folder: $XDG_CACHE_HOME when it is an absolute path, else .cache in the user's
// home folder.
std::expected<std::filesystem::path, std::string> user_cache_folder()
{
    if (auto cache = cache_home_for(std::getenv("XDG_CACHE_HOME"), nullptr))
        return *cache;
    auto home = user_home_folder();
    if (!home)
        return std::unexpected(home.error());
    return *home / ".cache";
}

// Makes `folder` owner-only with its missing parents.
std::expected<void, std::string> make_folders(std::filesystem::path const& folder)
{
    std::error_code ec;
    mode_t const old_mask = ::umask(077);
    std::filesystem::create_directories(folder, ec);
    ::umask(old_mask);
    if (ec)
        return std::unexpected(fmt::format("cannot create {}: {}", folder.native(), os_error_text(ec.value())));
    return {};
}

// Makes `folder` owner-only when it is missing and opens it; refused when it is not a real folder
// of this user, narrowed to 0700 when it allows more.
std::expected<OpenFolder, std::string> open_private_folder(std::filesystem::path const& folder)
{
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(fmt::format("cannot create {}: {}", folder.native(), os_error_text(errno)));
    auto open = open_own_folder(folder);
    if (!open)
        return open;
    if ((open->info.st_mode & 077) != 0) {
        // A descriptor opened with O_PATH takes no fchmod; its link in /proc names that very folder.
        if (::chmod(fmt::format("/proc/self/fd/{}", open->fd.get()).c_str(), 0700) != 0)
            return std::unexpected(fmt::format("cannot restrict {}: {}", folder.native(), os_error_text(errno)));
        open->info.st_mode &= ~mode_t(077);
    }
    return open;
}

std::expected<OpenFolder, std::string> open_socket_folder(std::string const& bundle_id)
{
    char const* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat base {};
    // A runtime folder that is set but missing (a stale session's), or that is not this user's own
    // (the one `su` keeps from the user before), is no reason not to start.
    if (runtime && runtime[0] == '/' && ::stat(runtime, &base) == 0 && S_ISDIR(base.st_mode)
        && base.st_uid == ::geteuid()) {
        if (auto folder = open_private_folder(std::filesystem::path(runtime) / bundle_id))
            return folder;
    }
    // The user's own cache folder, not a fixed name in a folder every user can write to, where
    // another user could take the name first and keep every start from running.
    auto cache = user_cache_folder();
    if (!cache)
        return std::unexpected(cache.error());
    if (auto made = make_folders(*cache); !made)
        return std::unexpected(made.error());
    return open_private_folder(*cache / bundle_id);
}

std::expected<OpenFolder, std::string> open_data_folder(std::string const& bundle_id)
{
    auto folder = app_data_dir_of_process(bundle_id);
    if (!folder)
        return std::unexpected(folder.error());
    if (auto made = make_owner_only_folder(*folder); !made)
        return std::unexpected(fmt::format("cannot create {}: {}", folder->native(), made.error()));
    return open_private_folder(*folder);
}

// The socket's name in its folder, one for each data folder: instances of other data folders may
// share the socket folder, and each replaces only a socket of its own.
std::string socket_name_for(struct stat const& data_folder)
{
    return fmt::format("instance-{:x}-{:x}.sock", data_folder.st_dev, data_folder.st_ino);
}

// Records in the data folder where the socket is, replacing the record as a whole so that a
// reader finds either the old record or the new one.
std::expected<void, std::string> record_address(OpenFolder const& data, std::filesystem::path const& socket_path)
{
    auto const temp = data.path / k_address_record_temp_name;
    // Whatever is at the temporary name is removed rather than opened: a link there must not
    // redirect the write.
    ::unlink(temp.c_str());
    auto file = open_regular_file(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!file)
        return std::unexpected(fmt::format("cannot write {}: {}", temp.native(), file.error()));
    auto written = write_whole(file->get(), socket_path.native());
    file->reset();
    if (written && ::rename(temp.c_str(), (data.path / k_address_record_name).c_str()) != 0)
        written = std::unexpected(os_error_text(errno));
    if (!written) {
        ::unlink(temp.c_str());
        return std::unexpected(fmt::format("cannot write {}: {}", temp.native(), written.error()));
    }
    return {};
}

// The running instance's socket, as it recorded it in the data folder.
std::expected<std::filesystem::path, std::string> recorded_address(OpenFolder const& data)
{
    auto const path = data.path / k_address_record_name;
    auto file = open_regular_file(path, O_RDONLY | O_NOFOLLOW);
    if (!file)
        return std::unexpected(fmt::format("cannot read {}: {}", path.native(), file.error()));
    std::string text(PATH_MAX, '\0');
    std::size_t size = 0;
    while (size < text.size()) {
        ssize_t got = ::read(file->get(), text.data() + size, text.size() - size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::unexpected(fmt::format("cannot read {}: {}", path.native(), os_error_text(errno)));
        if (got == 0)
            break;
        size += static_cast<std::size_t>(got);
    }
    text.resize(size);
    return std::filesystem::path(std::move(text));
}

} // namespace

std::expected<std::filesystem::path, std::string> instance_socket_folder(std::string const& bundle_id)
{
    auto folder = open_socket_folder(bundle_id);
    if (!folder)
        return std::unexpected(folder.error());
    return folder->path;
}

namespace {

// Binds and listens on the socket and starts serving it; hand-overs wait for start's callback.
std::expected<std::shared_ptr<SingleInstance::Running>, std::string> listen_on(
    OpenFolder const& folder, std::string const& name)
{
    auto const address = socket_address_in(folder.fd.get(), name);
    if (!address)
        return std::unexpected(address.error());
    auto const socket_path = folder.path / name;
    // A socket left by a dead instance of this data folder is replaced.
    ::unlinkat(folder.fd.get(), name.c_str(), 0);
    int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd < 0)
        return std::unexpected(os_error_text(errno));
    mode_t old_mask = ::umask(077);
    int bound = ::bind(listen_fd, reinterpret_cast<sockaddr const*>(&*address), sizeof *address);
    int bind_error = errno;
    ::umask(old_mask);
    if (bound != 0 || ::listen(listen_fd, 64) != 0) {
        int error = bound != 0 ? bind_error : errno;
        ::close(listen_fd);
        return std::unexpected(fmt::format("cannot listen on {}: {}", socket_path.native(), os_error_text(error)));
    }
    int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
        int error = errno;
        ::close(listen_fd);
        return std::unexpected(os_error_text(error));
    }
    auto running = std::make_shared<SingleInstance::Running>();
    running->listen_fd = listen_fd;
    running->wake_fd = wake_fd;
    try {
        std::thread thread(serve, running);
        pthread_setname_np(thread.native_handle(), "tolvek-instance");
        thread.detach();
    } catch (std::system_error const& error) {
        return std::unexpected(fmt::format("cannot start the instance listener: {}", error.what()));
    }
    return running;
}

// Becomes the running instance, the lock being taken: listens, then records where.
std::expected<std::unique_ptr<SingleInstance>, std::string> become_first(
    std::string const& bundle_id, OpenFolder data, UniqueFd lock)
{
    auto socket_folder = open_socket_folder(bundle_id);
    if (!socket_folder)
        return std::unexpected(socket_folder.error());
    auto const name = socket_name_for(data.info);
    auto running = listen_on(*socket_folder, name);
    if (!running)
        return std::unexpected(running.error());
    auto socket_path = socket_folder->path / name;
    // Without the record this instance runs all the same; a later launch does not find it.
    if (auto recorded = record_address(data, socket_path); !recorded)
        std::fprintf(stderr, "a second launch will not find this instance: %s\n", recorded.error().c_str());
    return SingleInstanceAccess::make(std::move(data.fd), std::move(lock), std::move(socket_folder->fd),
        std::move(socket_path), std::move(*running));
}

} // namespace

std::expected<std::variant<FirstInstance, HandedOver>, std::string> acquire_single_instance(
    std::string const& bundle_id, HandOver const& hand_over, std::chrono::milliseconds timeout)
{
    auto data = open_data_folder(bundle_id);
    if (!data)
        return std::unexpected(data.error());
    auto const lock_path = data->path / k_lock_name;
    auto lock = open_regular_file(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    if (!lock)
        return std::unexpected(fmt::format("cannot open {}: {}", lock_path.native(), lock.error()));

    auto const deadline = std::chrono::steady_clock::now() + timeout;
    std::string frame;
    for (;;) {
        if (::flock(lock->get(), LOCK_EX | LOCK_NB) == 0) {
            auto first = become_first(bundle_id, std::move(*data), std::move(*lock));
            if (!first)
                return std::unexpected(first.error());
            return FirstInstance { std::move(*first) };
        }
        if (errno != EWOULDBLOCK && errno != EINTR)
            return std::unexpected(fmt::format("cannot lock {}: {}", lock_path.native(), os_error_text(errno)));
        if (frame.empty()) {
            frame = encode_hand_over(hand_over);
            FrameScan scan;
            if (scan_frame(scan, frame) != Frame::Complete)
                return std::unexpected(std::string("the arguments are too long to hand to the running instance"));
        }
        auto address = recorded_address(*data);
        auto sent = address ? send_hand_over(*address, frame) : std::unexpected(address.error());
        if (sent)
            return HandedOver {};
        if (std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(fmt::format("another instance is running but did not answer: {}", sent.error()));
        // The running instance may be between taking the lock and recording where it listens, or
        // just ending.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace tolvek::gtk
