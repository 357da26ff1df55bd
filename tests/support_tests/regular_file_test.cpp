/*
 * Tests that open_regular_file opens only a regular file, following a link unless O_NOFOLLOW is
 * given, and otherwise fails with an error text: the system's text for a missing name or a folder,
 * NOT_A_REGULAR_FILE_ERROR for a FIFO, a device or a refused link. Each table case is opened under
 * run_or_end_test, in keeping with the rule that nothing blocks. write_whole is then checked to
 * write a large buffer whole and to report a bad descriptor's error.
 */
#include "support/regular_file.h"

#include "support/temp_dir.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// What stands at the name decides, for reading, appending and replacing alike; nothing blocks.
TEST(OpenRegularFile, OnlyARegularFileIsOpened)
{
    TempDir dir;
    dir.write("file", "content");
    testing::make_fifo(dir / "fifo");
    fs::create_directories(dir / "folder");
    fs::create_symlink(dir / "file", dir / "link-to-file");
    fs::create_symlink(dir / "fifo", dir / "link-to-fifo");
    fs::create_symlink("/dev/null", dir / "link-to-device");

    std::string const not_regular(NOT_A_REGULAR_FILE_ERROR);
    struct Case {
        char const* name;
        int flags;
        std::optional<std::string> error; // none: opened
    };
    Case const cases[] = {
        { "file", O_RDONLY, std::nullopt },
        { "file", O_WRONLY | O_APPEND, std::nullopt },
        { "new", O_WRONLY | O_CREAT | O_EXCL, std::nullopt },
        { "missing", O_RDONLY, "No such file or directory (os error 2)" },
        { "folder", O_WRONLY | O_APPEND | O_CREAT, "Is a directory (os error 21)" },
        { "fifo", O_RDONLY, not_regular },
        { "fifo", O_WRONLY | O_APPEND | O_CREAT, not_regular },
        { "link-to-fifo", O_WRONLY | O_TRUNC, not_regular },
        { "link-to-device", O_RDONLY, not_regular },
        { "link-to-file", O_RDONLY, std::nullopt },
        { "link-to-file", O_WRONLY | O_TRUNC | O_NOFOLLOW, not_regular },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.name << " flags " << c.flags);
        // The optional is filled only inside the callback; the dereferences below rely on the call
        // having run.
        std::optional<std::expected<UniqueFd, std::string>> opened;
        testing::run_or_end_test("open_regular_file", [&] { opened = open_regular_file(dir / c.name, c.flags, 0600); });
        if (c.error) {
            ASSERT_FALSE(opened->has_value());
            EXPECT_EQ(opened->error(), *c.error);
        } else {
            ASSERT_TRUE(opened->has_value()) << opened->error();
            // Handed over for ordinary blocking use (a child's standard output, say).
            int const status = ::fcntl((*opened)->get(), F_GETFL);
            EXPECT_EQ(status & O_NONBLOCK, 0);
            // Close-on-exec must be set even though O_CLOEXEC is not among any case's requested
            // flags.
            EXPECT_NE(::fcntl((*opened)->get(), F_GETFD) & FD_CLOEXEC, 0);
        }
    }
    // The refused O_TRUNC open through link-to-file must not have truncated its target, so the
    // content is unchanged.
    EXPECT_EQ(testing::read_whole_file(dir / "file"), "content");
}

TEST(OpenRegularFile, AFifoWithAReaderIsRefusedToo)
{
    TempDir dir;
    testing::make_fifo(dir / "fifo");
    // A reader at the other end would let a plain non-blocking open succeed.
    int const reader = ::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // No O_NONBLOCK is passed here, yet the open must return the not-regular error rather than a
    // descriptor.
    auto opened = open_regular_file(dir / "fifo", O_WRONLY | O_APPEND);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), NOT_A_REGULAR_FILE_ERROR);
    ::close(reader);
}

TEST(WriteWhole, WritesEverythingOrSaysWhy)
{
    TempDir dir;
    auto opened = open_regular_file(dir / "out", O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(opened.has_value());
    // 1 << 20 is 1048576 bytes; the file read back must equal every one of them.
    std::string const big(1 << 20, 'b');
    EXPECT_TRUE(write_whole(opened->get(), big).has_value());
    EXPECT_EQ(testing::read_whole_file(dir / "out"), big);
    auto reading = open_regular_file(dir / "out", O_RDONLY);
    ASSERT_TRUE(reading.has_value());
    // A descriptor opened read-only makes the write fail with EBADF, reported as its os error
    // text.
    EXPECT_EQ(write_whole(reading->get(), "x").error(), "Bad file descriptor (os error 9)");
}

} // namespace
} // namespace tolvek
