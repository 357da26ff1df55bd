/*
 * Tests shell_log and shell_log_at against a FakeShell whose app data folder points into a fresh
 * temporary directory. Each call must echo the message and a newline to standard error and append
 * "<milliseconds since the epoch> <message>\n" to data/shell.log. The tests capture stderr through
 * gtest's internal capture, then read the file back and compare it byte for byte. The cases cover
 * the size cap that restarts the file, failures that leave only the stderr line, FIFOs or links at
 * the log path, and many threads logging at once.
 */
#include "bridge_core/shell_log.h"

#include "support/fake_shell.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace tolvek {
namespace {

using testing::FakeShell;
using testing::TempDir;
using testing::make_fifo;
using testing::read_whole_file;
using testing::run_or_end_test;
using std::chrono::system_clock;

// Turns a plain millisecond count into a system_clock time point, so each expected prefix can be
// written as a literal; at_ms(1'700'000'000'123) must print as "1700000000123".
system_clock::time_point at_ms(std::int64_t ms)
{
    return system_clock::time_point(std::chrono::milliseconds(ms));
}

class ShellLogTest : public ::testing::Test {
protected:
    // Runs before each test, so every test starts with the shell pointing at a "data" folder that
    // does not exist yet; the first test relies on shell_log_at creating it.
    void SetUp() override { shell.set_app_data_dir(dir.path() / "data"); }
    std::filesystem::path log_file() const { return dir.path() / "data" / "shell.log"; }

    // Runs fn and returns what it wrote to standard error.
    template <class Fn>
    static std::string stderr_of(Fn&& fn)
    {
        ::testing::internal::CaptureStderr();
        fn();
        // The capture starts before fn runs and ends here, so only what fn printed is returned,
        // with no gtest output mixed in.
        return ::testing::internal::GetCapturedStderr();
    }

    TempDir dir;
    FakeShell shell;
};

TEST_F(ShellLogTest, CreatesTheFolderAndFileAndWritesBothOutputs)
{
    auto const err = stderr_of([&] {
        // Two calls in a row show that lines are appended in call order rather than overwriting
        // the file.
        shell_log_at(shell, "[local-bridge] request id=1 op=x", at_ms(1'700'000'000'123));
        shell_log_at(shell, "second", at_ms(1'700'000'000'456));
    });
    EXPECT_EQ(err, "[local-bridge] request id=1 op=x\nsecond\n");
    // Standard error gets the bare message, while the file prefixes each line with the epoch
    // millisecond count and a single space.
    EXPECT_EQ(read_whole_file(log_file()), "1700000000123 [local-bridge] request id=1 op=x\n1700000000456 second\n");
}

TEST_F(ShellLogTest, MessagesAndTimesAreWrittenUnchanged)
{
    struct Case {
        std::string message;
        system_clock::time_point time;
        std::string line;
    };
    // The empty message still gets the separating space ("5 \n"), an embedded newline is written
    // raw so one message spans two file lines, and a time before the epoch prints as 0 rather than
    // -1.
    Case const cases[] = {
        { "", at_ms(5), "5 \n" },
        { "two\nlines", at_ms(5), "5 two\nlines\n" },
        { "before the epoch", at_ms(-1), "0 before the epoch\n" },
        { "epoch", at_ms(0), "0 epoch\n" },
        // Sub-millisecond parts are dropped, not rounded.
        { "fraction", at_ms(42) + std::chrono::microseconds(999), "42 fraction\n" },
        { "tab\tand \"quotes\" \xE2\x80\x94", at_ms(7), "7 tab\tand \"quotes\" \xE2\x80\x94\n" },
    };
    for (auto const& c : cases) {
        // Removing the file before each case makes the expected line the whole file content, not
        // the tail of a growing append.
        std::filesystem::remove(log_file());
        auto const err = stderr_of([&] { shell_log_at(shell, c.message, c.time); });
        EXPECT_EQ(err, c.message + "\n") << c.message;
        EXPECT_EQ(read_whole_file(log_file()), c.line) << c.message;
    }
}

TEST_F(ShellLogTest, DeletesOnlyAFileLargerThanOneMebibyte)
{
    std::filesystem::create_directories(log_file().parent_path());
    // Exactly SHELL_LOG_MAX_BYTES bytes: a file of that size is appended to ("kept"), but one byte
    // more is deleted and the file restarts with only "2 fresh\n". The limit is therefore strictly
    // greater-than, and it is checked before the new line is written.
    std::string const exact(SHELL_LOG_MAX_BYTES, 'x');

    dir.write("data/shell.log", exact);
    stderr_of([&] { shell_log_at(shell, "kept", at_ms(1)); });
    EXPECT_EQ(read_whole_file(log_file()), exact + "1 kept\n");

    dir.write("data/shell.log", exact + "y");
    stderr_of([&] { shell_log_at(shell, "fresh", at_ms(2)); });
    EXPECT_EQ(read_whole_file(log_file()), "2 fresh\n");
}

TEST_F(ShellLogTest, FailuresLeaveOnlyTheStandardErrorLine)
{
    // A file where the app data folder should be.
    {
        TempDir other;
        // A regular file named "data" in another temp folder, so the app data path "data/nested"
        // cannot be created because its parent is a file.
        auto const blocker = other.write("data", "not a folder");
        shell.set_app_data_dir(blocker / "nested");
        EXPECT_EQ(stderr_of([&] { shell_log(shell, "a"); }), "a\n");
        // The blocking file must keep its content: a failed log call must not replace or write
        // into it.
        EXPECT_EQ(read_whole_file(blocker), "not a folder");
    }
    // No app data folder at all.
    shell.set_app_data_dir(std::unexpected(std::string("none")));
    // The shell reports no app data folder at all; the error text "none" is not echoed, only the
    // message line.
    EXPECT_EQ(stderr_of([&] { shell_log(shell, "b"); }), "b\n");
    // A folder named shell.log cannot be opened for appending.
    shell.set_app_data_dir(dir.path() / "data");
    // Makes shell.log itself a directory; the next check confirms the call leaves it in place.
    std::filesystem::create_directories(log_file());
    EXPECT_EQ(stderr_of([&] { shell_log(shell, "c"); }), "c\n");
    EXPECT_TRUE(std::filesystem::is_directory(log_file()));
}

// Start-up logs on the main thread: something other than a file at shell.log must neither block
// the call nor take the line.
TEST_F(ShellLogTest, AFifoAtTheLogIsNotOpenedAsTheLog)
{
    std::filesystem::create_directories(log_file().parent_path());
    // The link target for the second case; it is a FIFO with no reader.
    make_fifo(dir / "elsewhere.fifo");
    struct Case {
        char const* name;
        std::function<void()> arrange;
        // The type expected at shell.log after the call, read with symlink_status so that a link
        // counts as a link and not as its target.
        std::filesystem::file_type left;
    };
    Case const cases[] = {
        { "a FIFO nobody reads", [&] { make_fifo(log_file()); }, std::filesystem::file_type::fifo },
        { "a link to a FIFO", [&] { std::filesystem::create_symlink(dir / "elsewhere.fifo", log_file()); },
            std::filesystem::file_type::symlink },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(log_file());
        c.arrange();
        std::string err;
        // Under POSIX, opening a FIFO for writing with no reader blocks, so the call runs inside
        // run_or_end_test under a label.
        run_or_end_test("shell_log with a FIFO at shell.log", [&] { err = stderr_of([&] { shell_log(shell, "x"); }); });
        EXPECT_EQ(err, "x\n");
        EXPECT_EQ(std::filesystem::symlink_status(log_file()).type(), c.left);
    }
    // With a reader at the other end the open itself would succeed: the line still does not go there.
    make_fifo(dir / "read.fifo");
    std::filesystem::remove(log_file());
    std::filesystem::create_symlink(dir / "read.fifo", log_file());
    // A non-blocking reader holds the FIFO open, so a writer's open would succeed. Afterwards read
    // returns 0 or -1 (EAGAIN), never a positive count, when no line was written to it.
    int const reader = ::open((dir / "read.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    run_or_end_test("shell_log with a read FIFO at shell.log", [&] { stderr_of([&] { shell_log(shell, "y"); }); });
    char buffer[16];
    EXPECT_LE(::read(reader, buffer, sizeof buffer), 0);
    ::close(reader);
}

TEST_F(ShellLogTest, ConcurrentCallsNeverMixLines)
{
    // 8 threads times 200 calls gives 1600 lines. Each carries a distinct "t<thread> n<index>", so
    // a set can count them.
    constexpr int threads = 8;
    constexpr int per_thread = 200;
    // Long lines make a torn write visible.
    std::string const padding(300, '.');
    // Standard error is captured here only to keep 1600 lines off the console; its content is not
    // checked.
    stderr_of([&] {
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                for (int i = 0; i < per_thread; ++i)
                    shell_log_at(shell, "t" + std::to_string(t) + " n" + std::to_string(i) + " " + padding, at_ms(9));
            });
        }
        for (auto& thread : pool)
            thread.join();
    });

    // Every line must start with "9 t" and end with the full padding; interleaved writes would
    // break one of these or merge lines. Because every line is distinct, a set size of exactly
    // 1600 shows none was lost.
    std::istringstream lines(read_whole_file(log_file()));
    std::set<std::string> seen;
    std::string line;
    while (std::getline(lines, line)) {
        ASSERT_TRUE(line.starts_with("9 t")) << line;
        ASSERT_TRUE(line.ends_with(" " + padding)) << line;
        seen.insert(line);
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * per_thread));
}

} // namespace
} // namespace tolvek
