/*
 * Tests the silent update task from start to finish. Each test builds a Launch, publishes a
 * release or an answer, runs the task, and checks the program file, the server's request log, and
 * that the user saw nothing. A Launch holds a bundle whose program reads "old program", a local
 * release server, a signing key, and a fake shell that manages an updater facility pointing at
 * that server. The task is run in three ways: synchronously through run_update, in the background
 * through update_in_background, or as part of setup_shell. The fetcher handed to Launch can be
 * swapped for one that records each request, throws, or holds every request until the test opens a
 * gate.
 */
#include "main/update.h"

#include "main/setup_shell.h"
#include "shell/deep_link_receiver.h"
#include "support/fake_shell.h"

#include "platform/updater_test_kit.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tolvek {
namespace {

using namespace testing::updater;
using testing::FakeShell;
using testing::FakeWindow;
using testing::read_whole_file;
using testing::TempDir;

// A bundle, a release server and a shell whose updater facility points at them.
struct Launch {
    TempDir root;
    TempDir data;
    UpdateServer server;
    MinisignKey key;
    // Members initialise in declaration order, so root already exists when the bundle is made
    // inside it and its program path stored.
    fs::path program = make_bundle(root.path());
    std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();

    // The real HTTP fetcher is the default. Tests pass a wrapper instead to record requests, hold
    // them at a gate, or throw.
    explicit Launch(std::shared_ptr<UpdateFetcher> fetcher = http_fetcher())
    {
        shell->set_app_data_dir(data.path());
        auto facility = std::make_shared<UpdaterFacility>();
        // The running version is 0.1.7. Publishing 0.1.8 or 1.0.0 is therefore an update, and
        // publishing 0.1.7 is not.
        facility->settings = { .endpoints = { server.url("/latest.json") },
            .public_key = key.public_key_base64(),
            .current_version = *parse_semver("0.1.7"),
            .executable = program,
            .install = {} };
        facility->fetcher = std::move(fetcher);
        // The task and the tests reach this facility again through try_state<UpdaterFacility>().
        // Tests use that to change settings after construction, such as endpoints or limits.
        shell->manage(facility);
    }

    void publish(std::string const& version)
    {
        // The package route is served first, and the manifest then names its URL. The signature
        // covers the package bytes and is made for `version`, which ties the download to the
        // version the manifest announces.
        auto package = good_package();
        server.route("/package.tar.gz", { 200, package, {} });
        server.route("/latest.json",
            { 200,
                R"({"version":")" + version + R"(","url":")" + server.url("/package.tar.gz") + R"(","signature":")"
                    + key.sign_release_base64(package, version) + R"("})",
                {} });
    }

    std::string program_text() const { return read_whole_file(program); }

    // The user is never told: no dialog, no event to the page, no shell log line.
    void expect_silence() const
    {
        EXPECT_TRUE(shell->dialogs().empty());
        EXPECT_TRUE(shell->emitted().empty());
        // A log file in the app data folder would mean the task wrote a line the user could find.
        EXPECT_FALSE(fs::exists(data / "shell.log"));
    }

    // Until the program holds `text` and the task has cleared its temporary folders.
    bool wait_for_program(std::string const& text) const
    {
        // The loop makes 6000 checks 10 ms apart, so it gives up after about a minute.
        for (int i = 0; i < 6000; ++i) {
            // The listing check makes the wait last until the task's temporary folders are gone
            // too, not just until the program file has changed.
            if (fs::exists(program) && program_text() == text && listing(root.path()) == std::vector<std::string> { "Tolvek" })
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

TEST(SilentUpdate, InstallsANewerReleaseQuietly)
{
    Launch launch;
    launch.publish("0.1.8");
    // run_update runs the whole task on this thread, so the results can be checked as soon as it
    // returns.
    run_update(*launch.shell);
    EXPECT_EQ(launch.program_text(), "new program");
    launch.expect_silence();
}

TEST(SilentUpdate, TheRunningVersionIsNotAnUpdate)
{
    Launch launch;
    launch.publish("0.1.7");
    run_update(*launch.shell);
    EXPECT_EQ(launch.program_text(), "old program");
    // The manifest alone was requested: a release that is not newer never leads to a package
    // download.
    EXPECT_EQ(launch.server.requests().size(), 1u);
    launch.expect_silence();
}

// Passes each request on and keeps its address and whether it got an answer.
class RecordingFetcher final : public UpdateFetcher {
public:
    // The call is forwarded to the real fetcher first, and only the bookkeeping runs under the
    // lock. This lets seen() read while a task on another thread is recording.
    std::expected<UpdateHttpReply, std::string> get(std::string const& url, std::string const& accept,
        TransferLimits const& limits) override
    {
        auto reply = m_inner->get(url, accept, limits);
        std::lock_guard hold(m_lock);
        // Only whether a reply came back is kept, not its status. A refused connection therefore
        // shows as false.
        m_seen.emplace_back(url, reply.has_value());
        return reply;
    }
    std::vector<std::pair<std::string, bool>> seen() const
    {
        std::lock_guard hold(m_lock);
        return m_seen;
    }

private:
    mutable std::mutex m_lock;
    std::vector<std::pair<std::string, bool>> m_seen;
    std::shared_ptr<UpdateFetcher> m_inner = http_fetcher();
};

// A port on 127.0.0.1 that refuses connections for as long as it lives: bound, never listening.
class RefusingPort {
public:
    // The address is zero-initialised, so the port is 0 and the kernel picks a free one;
    // getsockname then reads that port back. Because listen is never called, every connect attempt
    // to the port is refused.
    RefusingPort()
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        // m_socket is set by its member initialiser before this body runs, so a failed socket()
        // shows up here as a negative value.
        if (m_socket < 0 || ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
            || ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("cannot reserve a port");
        m_port = ntohs(address.sin_port);
    }
    // Closing the socket gives the port back, so the refusal lasts exactly as long as this object.
    ~RefusingPort() { ::close(m_socket); }
    RefusingPort(RefusingPort const&) = delete;
    RefusingPort& operator=(RefusingPort const&) = delete;

    std::string url(std::string const& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

private:
    // SOCK_CLOEXEC keeps this descriptor out of any process the code under test might start.
    int m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int m_port = 0;
};

TEST(SilentUpdate, FailuresAndFaultsEndTheTaskWithoutATrace)
{
    // Unreachable endpoint: the task asks it, gets no answer and ends.
    {
        // This case sits in its own block so that its port and Launch are gone before the faulting
        // case builds another Launch.
        RefusingPort refusing;
        auto recording = std::make_shared<RecordingFetcher>();
        Launch launch(recording);
        // The endpoint list is replaced after construction so that the one request goes to the
        // refusing port and not to the release server.
        launch.shell->try_state<UpdaterFacility>()->settings.endpoints = { refusing.url("/latest.json") };
        run_update(*launch.shell);
        // Exactly one attempt is recorded, and it has no reply. The task does not retry the
        // request.
        EXPECT_EQ(recording->seen(), (std::vector<std::pair<std::string, bool>> { { refusing.url("/latest.json"), false } }));
        EXPECT_EQ(launch.program_text(), "old program");
        EXPECT_EQ(listing(launch.root.path()), std::vector<std::string> { "Tolvek" });
        launch.expect_silence();
    }
    // A fetcher that faults.
    struct Faulting final : UpdateFetcher {
        std::expected<UpdateHttpReply, std::string> get(std::string const&, std::string const&,
            TransferLimits const&) override
        {
            // Every request throws instead of returning an error. run_update has to contain the
            // exception, as the EXPECT_NO_THROW after this block requires.
            throw std::runtime_error("boom");
        }
    };
    Launch launch(std::make_shared<Faulting>());
    EXPECT_NO_THROW(run_update(*launch.shell));
    EXPECT_EQ(launch.program_text(), "old program");
    launch.expect_silence();
}

TEST(SilentUpdate, AnEndlessManifestOrAStalledDownloadEndsTheTaskQuietly)
{
    {
        Launch launch;
        // The body is 64 KiB of spaces, repeated the largest size_t number of times, with an empty
        // Content-Length, so the stream has no announced end.
        launch.server.route("/latest.json",
            { 200, std::string(64 * 1024, ' '), { { "Content-Length", "" } }, std::numeric_limits<std::size_t>::max() });
        run_update(*launch.shell);
        // The task read no further than the manifest's limit and what the sockets held.
        EXPECT_LT(launch.server.body_bytes_sent(), 64u * 1024 * 1024);
        EXPECT_EQ(launch.program_text(), "old program");
        launch.expect_silence();
    }
    Launch launch;
    launch.publish("0.1.8");
    auto package = good_package();
    // Half the package is sent while its full length is announced, and then the connection stalls.
    // Only the stall limit can end the download.
    launch.server.route("/package.tar.gz",
        { 200, package.substr(0, package.size() / 2), { { "Content-Length", std::to_string(package.size()) } }, 1,
            Route::Pace::stall_after_body });
    // The stall limit is shortened to 200 ms so that this case ends quickly.
    launch.shell->try_state<UpdaterFacility>()->settings.package_limits.stall = std::chrono::milliseconds(200);
    run_update(*launch.shell);
    // Two requests show that the manifest was accepted and the download was started before it
    // stalled.
    EXPECT_EQ(launch.server.requests().size(), 2u);
    EXPECT_EQ(launch.program_text(), "old program");
    EXPECT_EQ(listing(launch.root.path()), std::vector<std::string> { "Tolvek" });
    launch.expect_silence();
}

// Holds every request until the test opens the gate.
class GatedFetcher final : public UpdateFetcher {
public:
    std::expected<UpdateHttpReply, std::string> get(std::string const& url, std::string const& accept,
        TransferLimits const& limits) override
    {
        // Every call blocks on the shared future. Any number of threads can wait on it, and all of
        // them go on once open() is called.
        m_gate.wait();
        return m_inner->get(url, accept, limits);
    }
    // A promise can be fulfilled only once, so this is meant to be called a single time per
    // fetcher.
    void open() { m_open.set_value(); }

private:
    std::promise<void> m_open;
    // This is built from m_open, which is declared before it and so already exists.
    std::shared_future<void> m_gate { m_open.get_future().share() };
    std::shared_ptr<UpdateFetcher> m_inner = http_fetcher();
};

TEST(SilentUpdate, RunsInTheBackgroundWithoutBeingWaitedFor)
{
    auto gated = std::make_shared<GatedFetcher>();
    Launch launch(gated);
    launch.publish("1.0.0");
    // Returns while the task is still held at its first request.
    update_in_background(launch.shell);
    // The gate is still closed, so the task cannot have downloaded anything yet.
    EXPECT_EQ(launch.program_text(), "old program");
    gated->open();
    EXPECT_TRUE(launch.wait_for_program("new program"));
    launch.expect_silence();
}

// A receiver that ignores its handler, so set-up can register deep links without any link ever
// arriving.
class IdleDeepLinkReceiver final : public DeepLinkReceiver {
public:
    void listen(ShellHandle::EventHandler) override { }
};

TEST(SilentUpdate, SetupStartsItRightAfterTheMainWindow)
{
    Launch launch;
    launch.publish("1.0.0");
    // The explicit template argument registers the receiver under the DeepLinkReceiver type, where
    // set-up looks for it.
    launch.shell->manage<DeepLinkReceiver>(std::make_shared<IdleDeepLinkReceiver>());
    // The factory always succeeds and gives each requested window a fake labelled from its spec.
    auto built = setup_shell(launch.shell, [](WindowSpec const& spec) -> std::expected<std::shared_ptr<Window>, std::string> {
        return std::make_shared<FakeWindow>(spec.label);
    });
    ASSERT_TRUE(built);
    EXPECT_TRUE(launch.wait_for_program("new program"));
    EXPECT_TRUE(launch.shell->dialogs().empty());
    // The exit run event is sent before the Launch is destroyed.
    on_run_event(*launch.shell, RunEvent::Exit);
}

TEST(SilentUpdate, AWindowThatCannotBeBuiltStartsNoUpdate)
{
    // A started task holds a share of the shell until it ends, and the gate, never opened, holds
    // any task at its first request: right after set-up every task it started is still counted.
    auto gated = std::make_shared<GatedFetcher>();
    Launch launch(gated);
    launch.publish("1.0.0");
    // Shares are counted before set-up. A task that had been started would hold one more share
    // while it is stuck at the closed gate.
    auto const shares = launch.shell.use_count();
    auto built = setup_shell(launch.shell, [](WindowSpec const&) -> std::expected<std::shared_ptr<Window>, std::string> {
        // Building the window fails, so set-up has to stop before it starts the update.
        return std::unexpected(std::string("no display"));
    });
    ASSERT_FALSE(built);
    EXPECT_EQ(launch.shell.use_count(), shares);
    // No request reached the server, which matches a task that was never started.
    EXPECT_TRUE(launch.server.requests().empty());
}

} // namespace
} // namespace tolvek
