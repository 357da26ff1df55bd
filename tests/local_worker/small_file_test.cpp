#include "worker_test_support.h"

#include "local_worker/chrome_profile.h"
#include "local_worker/read_file.h"
#include "local_worker/worker_start.h"
#include "support/child_answer.h"
#include "support/process_memory.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <new>

#include <fmt/format.h>

namespace tolvek::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t EIGHT_GIB = std::uint64_t(8) << 30;

// A file of `size` bytes that starts with `head`; the rest is a hole, so it costs no disk.
void make_sparse_file(fs::path const& path, std::string const& head, std::uint64_t size)
{
    fs::create_directories(path.parent_path());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

struct ChildRun {
    std::string answer;
    // How far the child's resident memory rose above what it held before `work`; none where the
    // peak cannot be reset.
    std::optional<long> peak_growth_kib;
};

// Runs `work` in a forked child and reports what it answered and the memory it took. Outside a
// sanitizer build the child's address space is capped too, so that a read which tries to hold a
// huge file fails there ("fault: ...") instead of pressing on the machine.
std::optional<ChildRun> run_in_child(std::function<std::string()> const& work)
{
    auto const report = answer_from_child([&] {
        bool const peak_reset = reset_peak();
        long const before = status_kib("VmRSS");
#ifndef __SANITIZE_ADDRESS__
        rlim_t const cap = static_cast<rlim_t>(status_kib("VmSize") + 512 * 1024) * 1024;
        rlimit const limit { cap, cap };
        ::setrlimit(RLIMIT_AS, &limit);
#endif
        std::string answer;
        try {
            answer = work();
        } catch (std::exception const& fault) {
            answer = std::string("fault: ") + fault.what();
        }
        long const growth = peak_reset ? status_kib("VmHWM") - before : -1;
        return fmt::format("{}\n{}", growth, answer);
    });
    if (!report)
        return std::nullopt;
    auto const line_end = report->find('\n');
    if (line_end == std::string::npos)
        return std::nullopt;
    ChildRun run { report->substr(line_end + 1), std::nullopt };
    if (long const growth = std::stol(report->substr(0, line_end)); growth >= 0)
        run.peak_growth_kib = growth;
    return run;
}

// Generous: reading a word needs next to nothing; reading the huge files would need gigabytes.
constexpr long MEMORY_MARGIN_KIB = 32 * 1024;

void expect_small_memory(ChildRun const& run)
{
    if (run.peak_growth_kib) {
        EXPECT_LT(*run.peak_growth_kib, MEMORY_MARGIN_KIB) << "KiB taken by the child";
    }
}

TEST(SmallFile, LargerThanTheBoundIsNotRead)
{
    TempDir dir;
    std::string const at_bound(SMALL_FILE_MAX_BYTES, 'b');
    dir.write("at-bound", at_bound);
    dir.write("past-bound", at_bound + "b");
    EXPECT_TRUE(read_small_file(dir / "at-bound") == at_bound);
    EXPECT_FALSE(read_small_file(dir / "past-bound"));
    EXPECT_TRUE(read_small_file(dir / "past-bound", SMALL_FILE_MAX_BYTES + 1) == at_bound + "b");
    // A file of the kernel's tells no size; its read stops at the bound.
    EXPECT_FALSE(read_small_file("/proc/self/status", 16));
    EXPECT_TRUE(read_small_file("/proc/self/status").value_or("").starts_with("Name:"));

    make_sparse_file(dir / "huge", "huge", EIGHT_GIB);
    auto run = run_in_child([&] { return read_small_file(dir / "huge") ? "read" : "none"; });
    ASSERT_TRUE(run);
    EXPECT_EQ(run->answer, "none");
    expect_small_memory(*run);
}

// A huge worker.secret is treated as one that cannot be read: a new secret replaces it, so the
// next start does not meet it again.
TEST(WorkerSecret, AHugeSecretFileIsReplacedWithoutBeingRead)
{
    std::string const kept(40, 'k');
    struct Case {
        char const* name;
        std::uint64_t size; // the secret, then white space or a hole up to this size
        bool sparse;
        bool kept;
    };
    Case const cases[] = {
        { "at the bound", SMALL_FILE_MAX_BYTES, false, true },
        { "one byte past the bound", SMALL_FILE_MAX_BYTES + 1, false, false },
        { "8 GiB, sparse", EIGHT_GIB, true, false },
    };
    for (auto const& c : cases) [&] {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto const file = dir / "local-worker/worker.secret";
        if (c.sparse)
            make_sparse_file(file, kept, c.size);
        else
            dir.write("local-worker/worker.secret", kept + std::string(c.size - kept.size(), ' '));
        auto run = run_in_child([&] {
            auto secret = read_or_make_worker_secret(dir / "local-worker");
            return secret ? *secret : "error: " + secret.error();
        });
        ASSERT_TRUE(run);
        expect_small_memory(*run);
        if (c.kept) {
            EXPECT_EQ(run->answer, kept);
        } else {
            EXPECT_EQ(run->answer.size(), 64u);
            EXPECT_EQ(run->answer.find_first_not_of("0123456789abcdef"), std::string::npos) << run->answer;
            // The size first: the huge file must not be read here either.
            ASSERT_EQ(fs::file_size(file), run->answer.size());
            EXPECT_EQ(read_whole_file(file), run->answer);
        }
    }();
}

// A huge chrome-profile.mode is treated as one that cannot be read: Off.
TEST(ChromeProfileMode, AHugeModeFileIsOffWithoutBeingRead)
{
    struct Case {
        char const* name;
        std::uint64_t size; // "main", then white space or a hole up to this size
        bool sparse;
        ChromeProfileMode mode;
    };
    Case const cases[] = {
        { "at the bound", SMALL_FILE_MAX_BYTES, false, ChromeProfileMode::Main },
        { "one byte past the bound", SMALL_FILE_MAX_BYTES + 1, false, ChromeProfileMode::Off },
        { "8 GiB, sparse", EIGHT_GIB, true, ChromeProfileMode::Off },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.sparse)
            make_sparse_file(dir / "chrome-profile.mode", "main", c.size);
        else
            dir.write("chrome-profile.mode", "main" + std::string(c.size - 4, '\n'));
        auto run = run_in_child([&] {
            auto const folder = chrome_profile_dir(dir.path(), env_of({ { "HOME", "/home/u" } }));
            return fmt::format("{} {}", chrome_profile_mode_word(read_chrome_profile_mode(dir.path())),
                folder ? "with a profile folder" : "without a profile folder");
        });
        ASSERT_TRUE(run);
        expect_small_memory(*run);
        EXPECT_EQ(run->answer, c.mode == ChromeProfileMode::Main ? "main with a profile folder" : "off without a profile folder");
    }
}

} // namespace
} // namespace tolvek::testing
