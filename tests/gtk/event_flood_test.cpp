// A page that floods the request event with long payloads, through the real window shell and the
// real request road: every request is answered once, the memory of the process stays bounded while
// the delivery threads work through them, and nothing stays held afterwards.

#include "bridge_core/bridge_state.h"
#include "gtk_test_support.h"
#include "local_bridge/intake.h"
#include "shell/gtk/gtk_shell.h"
#include "support/base64.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include <fmt/format.h>

namespace tolvek {
namespace {

long status_kib(char const* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field))
            return std::atol(line.c_str() + std::strlen(field));
    }
    return -1;
}

// Starts a new peak: VmHWM becomes the present RSS.
bool reset_peak()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return clear.good();
}

// "[[],[],...,[]]" of exactly `bytes` bytes (bytes % 3 == 1).
std::string empty_arrays(std::size_t bytes)
{
    std::string text(bytes, ',');
    text.front() = '[';
    for (std::size_t i = 1; i + 2 < bytes; i += 3) {
        text[i] = '[';
        text[i + 1] = ']';
    }
    text.back() = ']';
    return text;
}

// The window shell with the request road listening, an app data folder of its own and one granted
// folder; the replies that reach native listeners are collected by id.
class Road {
public:
    Road()
    {
        char const* old = std::getenv("XDG_DATA_HOME");
        if (old)
            m_old_data_home = old;
        ::setenv("XDG_DATA_HOME", m_data.path().c_str(), 1);
        gtk::ShellConfig config;
        config.bundle_id = "com.tolvek.flood";
        m_shell = gtk::GtkShell::create(config);
        ShellRef handle = m_shell;
        auto bridge = load_bridge_state(*handle);
        add_root(*bridge, m_granted.path());
        start_local_bridge(handle, bridge);
        m_shell->listen(std::string(LOCAL_RESPONSE_EVENT), [this](std::string const& payload) {
            auto reply = nlohmann::json::parse(payload);
            std::lock_guard lock(m_lock);
            m_replies[reply["id"].get<std::string>()].push_back(std::move(reply));
        });
    }
    ~Road()
    {
        if (m_old_data_home)
            ::setenv("XDG_DATA_HOME", m_old_data_home->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
    }

    // As a window hands on what its page posted (the shell keeps nothing of it once it is handled).
    void post(std::string payload) { m_shell->deliver_from_page(std::string(LOCAL_REQUEST_EVENT), std::move(payload)); }

    bool wait_for_replies(std::size_t ids)
    {
        return testing::spin_until([&] {
            std::lock_guard lock(m_lock);
            return m_replies.size() >= ids;
        }, std::chrono::seconds(120));
    }

    std::map<std::string, std::vector<nlohmann::json>> replies()
    {
        std::lock_guard lock(m_lock);
        return m_replies;
    }

    std::filesystem::path granted() const { return m_granted.path(); }

private:
    testing::TempDir m_data;
    testing::TempDir m_granted;
    std::optional<std::string> m_old_data_home;
    std::shared_ptr<gtk::GtkShell> m_shell;
    std::mutex m_lock;
    std::map<std::string, std::vector<nlohmann::json>> m_replies;
};

class EventFlood : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(testing::ensure_gtk()) << "no display"; }
};

constexpr char const* BUSY = "Tolvek is already busy on this computer \xE2\x80\x94 try that again in a moment.";

TEST_F(EventFlood, JunkUnderArgsIsNeitherBuiltNorHeldAndEveryRequestIsAnswered)
{
    Road road;
    for (std::size_t const bytes : { std::size_t { 35 * 1048576 + 2 }, std::size_t { 26 * 1048576 + 2 } }) {
        SCOPED_TRACE(bytes);
        long const before = status_kib("VmRSS:");
        ASSERT_TRUE(reset_peak());
        int const count = 24;
        std::string const tag = std::to_string(bytes);
        for (int i = 0; i < count; ++i)
            road.post(fmt::format(R"({{"id":"f{}-{}","op":"list_folders","args":{}}})", tag, i, empty_arrays(bytes)));
        std::size_t answered = 0;
        ASSERT_TRUE(testing::spin_until([&] {
            answered = 0;
            for (auto const& [id, replies] : road.replies())
                answered += id.starts_with("f" + tag + "-") ? replies.size() : 0;
            return answered >= static_cast<std::size_t>(count);
        }, std::chrono::seconds(120)));
        long const peak = status_kib("VmHWM:");
        long const after = status_kib("VmRSS:");
        std::printf("%d payloads of %zu bytes: RSS %ld MiB before, peak %ld MiB, %ld MiB after\n", count, bytes,
            before / 1024, peak / 1024, after / 1024);
        EXPECT_LT(peak, 1024 * 1024);
        EXPECT_LT(after - before, 300 * 1024);
        for (auto const& [id, replies] : road.replies()) {
            if (!id.starts_with("f" + tag + "-"))
                continue;
            ASSERT_EQ(replies.size(), 1u) << id;
            auto const& reply = replies.front();
            EXPECT_TRUE(reply["ok"] == true || reply["error"] == BUSY) << reply.dump();
        }
    }
}

TEST_F(EventFlood, NineLargeWritesSentTogetherAreEachAnsweredOnceAndWrittenWhole)
{
    Road road;
    int const count = 9;
    std::vector<std::string> contents;
    for (int i = 0; i < count; ++i) {
        std::string bytes(25 * 1048576, '\0');
        for (std::size_t j = 0; j < bytes.size(); j += 4096)
            bytes[j] = static_cast<char>(i * 31 + j / 4096);
        contents.push_back(std::move(bytes));
    }
    for (int i = 0; i < count; ++i) {
        road.post(fmt::format(R"({{"id":"w{}","op":"write_file","args":{{"folder":{},"name":"f{}.bin","contentB64":"{}"}}}})", i,
            nlohmann::json(road.granted().string()).dump(), i, base64_encode(contents[static_cast<std::size_t>(i)])));
    }
    ASSERT_TRUE(road.wait_for_replies(count));
    auto const replies = road.replies();
    int written = 0;
    for (int i = 0; i < count; ++i) {
        auto const id = fmt::format("w{}", i);
        ASSERT_EQ(replies.count(id), 1u) << id;
        ASSERT_EQ(replies.at(id).size(), 1u) << id;
        auto const& reply = replies.at(id).front();
        auto const path = road.granted() / fmt::format("f{}.bin", i);
        if (reply["ok"] == true) {
            ++written;
            EXPECT_EQ(reply["data"]["size"], 25 * 1048576);
            EXPECT_EQ(testing::read_whole_file(path), contents[static_cast<std::size_t>(i)]) << id;
        } else {
            EXPECT_EQ(reply["error"], BUSY) << id;
            EXPECT_FALSE(std::filesystem::exists(path)) << id;
        }
    }
    EXPECT_GE(written, 1);
}

} // namespace
} // namespace tolvek
