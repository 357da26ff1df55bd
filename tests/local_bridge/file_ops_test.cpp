/*
 * Tests the file operations on real files in temporary folders granted to a bridge loaded from a
 * fake shell: index_folder's walk order, skipping, hashes and limits, read_file's size limit and
 * errors, write_file, stale-temporary cleanup, swapped links and reveal. Writes are checked for
 * both of the ways they happen: a replacement under a new inode that keeps mode, extended
 * attributes and ACL, and a write in place when the file has a second name, its folder takes no
 * new entries, the disk has no room for a copy, or its attributes cannot be read. Tests that need
 * another user, a small mounted disk or a file-size limit run in a forked child through in_child
 * and return their findings as text, and are skipped where the machine refuses the setup.
 */
#include "local_bridge/file_ops.h"
#include "local_bridge/walk.h"

#include "support/base64.h"
#include "support/os_error.h"
#include "support/child_answer.h"
#include "support/fake_shell.h"
#include "support/owner_only.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <sched.h>
#include <sys/mount.h>
#include <map>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <set>
#include <stdio.h>
#include <linux/fs.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using testing::become_nobody;
using testing::FakeShell;
using testing::read_whole_file;
using testing::TempDir;

// Lowercase hex SHA-256 of the bytes, in the form index_folder's hash field is compared against.
std::string sha256_of(std::string_view bytes)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(), digest);
    std::string hex;
    for (unsigned char byte : digest)
        hex += fmt::format("{:02x}", byte);
    return hex;
}

// A file of `size` bytes, zeros except for `tail` written at its end.
void make_sized_file(fs::path const& path, std::uint64_t size, std::string_view tail = {})
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // ftruncate gives the file its length without writing data, so a 25 MiB test file is mostly a
    // hole; the tail goes at offset size minus its length.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    if (!tail.empty()) {
        ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(size - tail.size())), static_cast<ssize_t>(tail.size()));
    }
    ::close(fd);
}

// Every entry's name, files and folders alike, used to show that a write leaves no temporary file
// behind.
std::set<std::string> names_in(fs::path const& folder)
{
    std::set<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

std::unexpected<std::string> err(std::string_view text)
{
    return std::unexpected(std::string(text));
}

// Runs `work` in a forked child after `setup` (false: the test is skipped) and returns what it
// answered: the child can drop its rights or mount a small disk without touching this process.
std::optional<std::string> in_child(std::function<bool()> const& setup, std::function<std::string()> const& work)
{
    // Success is marked with "=" before the work's answer, so an empty answer is not mistaken for
    // the setup failing; SKIP, or no answer from the child, gives nullopt.
    auto answer = testing::answer_from_child([&] { return setup() ? "=" + work() : std::string("SKIP"); });
    if (!answer || !answer->starts_with('='))
        return std::nullopt;
    return answer->substr(1);
}

// Mounts a file system of `type` at `folder` in a mount namespace of the calling process's own:
// for a child (in_child), so that the mount is real without touching the machine's mounts.
bool mount_in_own_namespace(fs::path const& folder, char const* type, char const* options)
{
    // The whole tree is first marked recursively private so that the new mount does not propagate
    // out of the new namespace; each step must succeed for the next to run.
    return ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
        && ::mount("tolvek-test", folder.c_str(), type, 0, options) == 0;
}

// A tmpfs of 64 KiB, so that a full disk is real.
bool mount_small_disk(fs::path const& folder)
{
    return mount_in_own_namespace(folder, "tmpfs", "size=64k");
}

// Turns a result into "ok" or its error text, so a child can join several outcomes into one answer
// string.
std::string outcome(OpResult const& result)
{
    return result ? "ok" : result.error();
}

// m_data holds the bridge's app data, m_work is granted as a root, and m_outside is never granted,
// so it stands for places the operations must refuse.
class FileOpsTest : public ::testing::Test {
protected:
    FileOpsTest()
    {
        m_fake->set_app_data_dir(m_data.path());
        m_bridge = load_bridge_state(*m_fake);
        add_root(*m_bridge, m_work.path());
    }

    OpResult index(fs::path const& path) { return index_folder(m_shell, *m_bridge, { { "path", path.string() } }); }
    OpResult read(fs::path const& path) { return read_file(m_shell, *m_bridge, { { "path", path.string() } }); }
    OpResult write(fs::path const& folder, std::string const& name, std::string const& b64)
    {
        return write_file(m_shell, *m_bridge, { { "folder", folder.string() }, { "name", name }, { "contentB64", b64 } });
    }

    // Relative paths in the order the walk returned them; value() throws if indexing failed.
    std::vector<std::string> indexed_rel_paths(fs::path const& folder)
    {
        std::vector<std::string> paths;
        auto const reply = index(folder).value();
        for (auto const& file : reply["files"])
            paths.push_back(file["rel_path"]);
        return paths;
    }

    TempDir m_data;
    TempDir m_work;
    TempDir m_outside;
    std::shared_ptr<FakeShell> m_fake = std::make_shared<FakeShell>();
    ShellRef m_shell = m_fake;
    SharedBridgeRef m_bridge;
};

// --- index_folder ---

TEST_F(FileOpsTest, IndexListsFolderFilesBeforeSubfoldersAndSkipsHiddenLinksAndDependencyFolders)
{
    // The link targets a.txt, and a.txt's modification time is set below to check modified_ms.
    auto a = m_work.write("a.txt", "alpha");
    m_work.write("Report.PDF", "pdf");
    m_work.write("x~$y.txt", "kept: ~$ only hides a leading one");
    m_work.write(".env", "SECRET=1");
    m_work.write(".git/config", "");
    m_work.write("~$report.docx", "");
    m_work.write(".hidden/inner.txt", "");
    m_work.write("node_modules/lib.js", "");
    m_work.write("__pycache__/c.pyc", "");
    // Kept because skipping dependency folders is case-sensitive.
    m_work.write("Node_Modules/dep.js", "dep");
    // Only folders named node_modules are skipped; a file by that name is listed.
    m_work.write("sub/node_modules", "a file of that name is listed");
    m_work.write("sub/deeper/d.txt", "d");
    fs::create_symlink(a, m_work / "link_to_file");
    fs::create_directory_symlink(m_work / "sub", m_work / "link_to_dir");
    ASSERT_EQ(::mkfifo((m_work / "pipe").c_str(), 0600), 0);
    // The access time is left alone; the modification time 1700000000 s plus 123456789 ns becomes
    // modified_ms 1700000000123, with the nanoseconds cut to milliseconds.
    timespec const times[2] = { { 0, UTIME_OMIT }, { 1700000000, 123456789 } };
    ASSERT_EQ(::utimensat(AT_FDCWD, a.c_str(), times, 0), 0);

    auto reply = index(m_work.path()).value();
    EXPECT_EQ(reply["path"], m_work.path().string());
    EXPECT_EQ(reply["truncated"], false);
    EXPECT_EQ(reply["limit"], 5000);
    EXPECT_EQ(reply["deviceId"], current_device_id(*m_bridge));

    std::vector<std::string> order;
    for (auto const& file : reply["files"])
        order.push_back(file["rel_path"]);
    // Hidden names, a leading ~$, dependency folders, both links and the fifo are all left out.
    ASSERT_EQ(std::set<std::string>(order.begin(), order.end()),
        (std::set<std::string> { "a.txt", "Report.PDF", "x~$y.txt", "Node_Modules/dep.js", "sub/node_modules", "sub/deeper/d.txt" }));
    // The folder's own files first; each subfolder's tree is read whole before the next.
    EXPECT_EQ(std::set<std::string>(order.begin(), order.begin() + 3), (std::set<std::string> { "a.txt", "Report.PDF", "x~$y.txt" }));
    auto at = [&](std::string const& rel) { return std::ranges::find(order, rel) - order.begin(); };
    // Within sub, its own file is listed before the deeper folder's tree, so the two come one
    // after the other.
    EXPECT_EQ(at("sub/deeper/d.txt"), at("sub/node_modules") + 1);

    auto const& entry = reply["files"][at("a.txt")];
    EXPECT_EQ(entry, (nlohmann::json {
                         { "name", "a.txt" },
                         { "rel_path", "a.txt" },
                         { "path", a.string() },
                         { "size", 5 },
                         { "modified_ms", 1700000000123ULL },
                         { "ext", "txt" },
                         { "hash", sha256_of("alpha") },
                     }));
    EXPECT_EQ(reply["files"][at("sub/deeper/d.txt")]["path"], (m_work / "sub/deeper/d.txt").string());
    EXPECT_EQ(reply["files"][at("Report.PDF")]["ext"], "pdf");
}

// Bytes that are not valid UTF-8 become U+FFFD in name, rel_path and path, and the extension is
// lowercased.
TEST_F(FileOpsTest, IndexTurnsNamesThatAreNotUtf8IntoText)
{
    auto file = m_work.write("sub\xfe/bad\xff.TXT", "raw");
    auto const reply = index(m_work.path()).value();
    ASSERT_EQ(reply["files"].size(), 1u);
    auto const& entry = reply["files"][0];
    EXPECT_EQ(entry["name"], "bad\uFFFD.TXT");
    EXPECT_EQ(entry["rel_path"], "sub\uFFFD/bad\uFFFD.TXT");
    EXPECT_EQ(entry["path"], m_work.path().string() + "/sub\uFFFD/bad\uFFFD.TXT");
    EXPECT_EQ(entry["ext"], "txt");
    // The file itself is opened by its real name.
    EXPECT_EQ(entry["hash"], sha256_of("raw"));
}

// The extension is lowercased text after the last dot; a name with no dot, a trailing dot or only
// a leading dot gives an empty extension, and non-ASCII letters are lowercased too.
TEST(FileExtension, FollowsTheLastDotThatIsNotLeading)
{
    std::pair<char const*, char const*> const cases[] = {
        { "Report.PDF", "pdf" },
        { "data.2024.CSV", "csv" },
        { "Makefile", "" },
        { "notes.", "" },
        { ".bashrc", "" },
        { "Straße.ÄÖ", "äö" },
    };
    for (auto [name, ext] : cases)
        EXPECT_EQ(file_extension(name), ext) << name;
}

TEST_F(FileOpsTest, IndexOfAnEmptyFolder)
{
    auto reply = index(m_work.path()).value();
    EXPECT_EQ(reply["files"], nlohmann::json::array());
    EXPECT_EQ(reply["truncated"], false);
    EXPECT_EQ(reply["limit"], 5000);
}

// Size covers all 3 MiB but the hash only the first 1048576 bytes; a modification time before 1970
// is reported as 0.
TEST_F(FileOpsTest, HashCoversTheFirstMebibyteAndOddTimesBecomeZero)
{
    // Adding i / 1048576 makes each mebibyte differ, so a hash of the whole file could not match
    // the hash of the first mebibyte.
    std::string big(3 * 1048576, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 + i / 1048576);
    m_work.write("big.bin", big);
    m_work.write("empty", "");
    auto old = m_work.write("old.txt", "1969");
    timespec const times[2] = { { 0, UTIME_OMIT }, { -86400, 0 } };
    ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, 0), 0);

    std::map<std::string, nlohmann::json> by_name;
    auto const reply = index(m_work.path()).value();
    for (auto const& file : reply["files"])
        by_name[file["name"].get<std::string>()] = file;
    EXPECT_EQ(by_name["big.bin"]["size"], big.size());
    EXPECT_EQ(by_name["big.bin"]["hash"], sha256_of(std::string_view(big).substr(0, 1048576)));
    EXPECT_EQ(by_name["empty"]["size"], 0);
    EXPECT_EQ(by_name["empty"]["hash"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(by_name["old.txt"]["modified_ms"], 0);
}

TEST_F(FileOpsTest, AnUnreadableFileIsListedWithAnEmptyHash)
{
    auto locked = m_work.write("locked.txt", "x");
    fs::permissions(locked, fs::perms::none);
    nlohmann::json reply;
    // Root ignores permission bits, so a child that drops to the nobody user does the indexing,
    // after the folder is opened to 0755 so that user can list it.
    if (::geteuid() == 0) {
        // Permissions do not stop root: index as an ordinary user.
        fs::permissions(m_work.path(), static_cast<fs::perms>(0755));
        auto answer = in_child(become_nobody, [&] { return index(m_work.path()).value().dump(); });
        ASSERT_TRUE(answer);
        reply = nlohmann::json::parse(*answer);
    } else {
        reply = index(m_work.path()).value();
    }
    auto const& files = reply["files"];
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0]["hash"], "");
    EXPECT_EQ(files[0]["size"], 1);
}

// Exactly 5000 files fit without truncation.
TEST_F(FileOpsTest, FileLimitStopsAtTheEntryAfterTheFiveThousandth)
{
    for (int i = 0; i < 5000; ++i)
        make_sized_file(m_work / fmt::format("f{}.txt", i), 0);
    auto reply = index(m_work.path()).value();
    EXPECT_EQ(reply["files"].size(), 5000u);
    EXPECT_EQ(reply["truncated"], false);

    // Any further entry stops the walk, even one that would be skipped.
    m_work.write("later/.DS_Store", "");
    // One more entry of any kind, even a hidden one inside a new folder, marks the reply truncated
    // while it still lists 5000 files.
    reply = index(m_work.path()).value();
    EXPECT_EQ(reply["files"].size(), 5000u);
    EXPECT_EQ(reply["truncated"], true);
}

// A folder in memory when /dev/shm can hold one: removing 20,000 folders from a disk mounted with
// "discard" takes tens of seconds.
class FastTempDir {
public:
    FastTempDir()
    {
        std::string pattern = "/dev/shm/tolvek-test-XXXXXX";
        // A canonical path in /dev/shm when mkdtemp succeeds there; otherwise a TempDir, which
        // removes itself.
        if (::mkdtemp(pattern.data()))
            m_path = fs::canonical(pattern);
        else
            m_fallback.emplace(), m_path = m_fallback->path();
    }
    // Removes only a /dev/shm folder; the fallback is removed by its own TempDir.
    ~FastTempDir()
    {
        std::error_code ignored;
        if (!m_fallback)
            fs::remove_all(m_path, ignored);
    }
    fs::path const& path() const { return m_path; }

private:
    std::optional<TempDir> m_fallback;
    fs::path m_path;
};

// The limit counts the granted folder itself: the root, tree and 19,998 below it make exactly
// 20,000 and are read whole.
TEST_F(FileOpsTest, FolderLimitReadsTwentyThousandFolders)
{
    FastTempDir fast;
    add_root(*m_bridge, fast.path());
    auto const tree = fast.path() / "tree";
    fs::create_directory(tree);
    for (int i = 0; i < 19998; ++i)
        ASSERT_EQ(::mkdir((tree / fmt::format("d{}", i)).c_str(), 0755), 0);
    // The granted folder, tree and 19,998 below it: exactly 20,000 folders.
    EXPECT_EQ(index(fast.path()).value()["truncated"], false);

    ASSERT_EQ(::mkdir((tree / "one-more").c_str(), 0755), 0);
    // Subfolders are read last-found first: the first one listed would be folder 20,001, the
    // second one listed is folder 20,000.
    std::vector<std::string> listed;
    // The directory order as readdir returns it, which the walk's last-found-first order relies on
    // for telling which folder is read and which is not.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(tree.c_str()), ::closedir);
    while (dirent* entry = ::readdir(dir.get())) {
        if (entry->d_name[0] != '.')
            listed.push_back(entry->d_name);
    }
    // Only the file in the 20,000th folder may appear; the one in the folder past the limit proves
    // reading stopped there.
    make_sized_file(tree / listed[0] / "unread.txt", 0);
    make_sized_file(tree / listed[1] / "read-last.txt", 0);
    auto reply = index(fast.path()).value();
    EXPECT_EQ(reply["truncated"], true);
    std::set<std::string> names;
    for (auto const& file : reply["files"])
        names.insert(file["name"]);
    EXPECT_EQ(names, (std::set<std::string> { "read-last.txt" }));
}

// A missing path and a missing hidden folder give the same gone error; once the hidden folder
// exists it is refused as not shown, and null args count as a missing path.
TEST_F(FileOpsTest, IndexErrors)
{
    auto file = m_work.write("plain.txt", "x");
    EXPECT_EQ(index(file), err("that is not a folder"));
    EXPECT_EQ(index(m_outside.path()), err(NOT_CONNECTED_ERROR));
    EXPECT_EQ(index(m_work / "gone"), err(FILE_GONE_ERROR));
    EXPECT_EQ(index(m_work / ".git"), err(FILE_GONE_ERROR));
    fs::create_directory(m_work / ".git");
    EXPECT_EQ(index(m_work / ".git"), err(NOT_SHOWN_ERROR));
    EXPECT_EQ(index_folder(m_shell, *m_bridge, nullptr), err("missing path"));
}

// --- read_file ---

TEST_F(FileOpsTest, ReadReturnsTheBytesInBase64AndTheResolvedPath)
{
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes.push_back(static_cast<char>(i));
    auto file = m_work.write("sub/all.bin", bytes);
    // The dot segments are resolved, and the reply gives the resolved path.
    auto reply = read(m_work / "sub/../sub/./all.bin").value();
    EXPECT_EQ(reply, (nlohmann::json { { "path", file.string() }, { "size", 256 }, { "contentB64", base64_encode(bytes) } }));
}

TEST_F(FileOpsTest, ReadLimitIsTwentyFiveMebibytes)
{
    auto exact = m_work / "exact.bin";
    // 26214400 bytes (25 MiB) is the largest file read; its last three bytes end the base64.
    make_sized_file(exact, 26214400, "xyz");
    auto reply = read(exact).value();
    EXPECT_EQ(reply["size"], 26214400);
    auto const& b64 = reply["contentB64"].get_ref<std::string const&>();
    EXPECT_EQ(b64.size(), base64_encoded_size(26214400));
    EXPECT_TRUE(b64.starts_with("AAAAAAAA"));
    EXPECT_TRUE(b64.ends_with("AHh5eg==")) << b64.substr(b64.size() - 8); // "\0xy" "z"

    auto over = m_work / "over.bin";
    make_sized_file(over, 26214401);
    // Sizes over the limit are shown in MiB with one decimal: 26214401 bytes shows as 25.0 and 40
    // MiB plus 104858 bytes as 40.1.
    EXPECT_EQ(read(over), err("that file is 25.0 MB \u2014 larger than Tolvek reads in one go (25 MB)"));
    make_sized_file(over, 40 * 1048576 + 104858);
    EXPECT_EQ(read(over), err("that file is 40.1 MB \u2014 larger than Tolvek reads in one go (25 MB)"));
}

TEST_F(FileOpsTest, ReadErrors)
{
    fs::create_directory(m_work / "folder");
    ASSERT_EQ(::mkfifo((m_work / "pipe").c_str(), 0600), 0);
    m_outside.write("secret.txt", "outside");
    fs::create_symlink(m_outside / "secret.txt", m_work / "escape");
    // The granted folder itself and a fifo count as not a file, and a link leading out of the
    // grants is refused as not connected.
    EXPECT_EQ(read(m_work / "folder"), err("that is not a file"));
    EXPECT_EQ(read(m_work.path()), err("that is not a file"));
    EXPECT_EQ(read(m_work / "pipe"), err("that is not a file"));
    EXPECT_EQ(read(m_work / "escape"), err(NOT_CONNECTED_ERROR));
    EXPECT_EQ(read(m_work / "missing.txt"), err(FILE_GONE_ERROR));
    EXPECT_EQ(read_file(m_shell, *m_bridge, { { "path", 42 } }), err("missing path"));
}

TEST_F(FileOpsTest, ReadFailureAfterOpening)
{
    // /proc/<pid>/mem is a regular file whose first bytes cannot be read.
    auto const self = fs::canonical("/proc/self");
    // canonical turns /proc/self into this process's own folder, so granting it lets the path
    // check pass and only the read itself fails.
    add_root(*m_bridge, self);
    EXPECT_EQ(read(self / "mem"), err("that file could not be read"));
}

// --- write_file ---

TEST_F(FileOpsTest, WriteCreatesAndReplacesFilesWhole)
{
    // umask can only be read by setting it, so it is set to 0 and put straight back; a new file is
    // expected to get 0666 with those bits removed.
    mode_t const mask = ::umask(0);
    ::umask(mask);

    auto reply = write(m_work.path(), "new.txt", base64_encode("hello")).value();
    EXPECT_EQ(reply, (nlohmann::json { { "path", (m_work / "new.txt").string() }, { "size", 5 } }));
    EXPECT_EQ(read_whole_file(m_work / "new.txt"), "hello");
    EXPECT_EQ(fs::status(m_work / "new.txt").permissions(), static_cast<fs::perms>(0666 & ~mask));

    // Replacing keeps the file's permissions; a name beginning with a dot can be written.
    auto existing = m_work.write(".env", "old content that is longer");
    fs::permissions(existing, static_cast<fs::perms>(0640));
    EXPECT_EQ(write(m_work.path(), ".env", base64_encode("new")).value()["size"], 3);
    EXPECT_EQ(read_whole_file(existing), "new");
    EXPECT_EQ(fs::status(existing).permissions(), static_cast<fs::perms>(0640));

    // Empty content is valid and leaves an empty file.
    EXPECT_EQ(write(m_work.path(), "new.txt", "").value()["size"], 0);
    EXPECT_EQ(read_whole_file(m_work / "new.txt"), "");
    // No temporary file is left in the folder after these writes.
    EXPECT_EQ(names_in(m_work.path()), (std::set<std::string> { "new.txt", ".env" }));
}

TEST_F(FileOpsTest, WriteAcceptsOnlyStrictStandardBase64)
{
    m_work.write("keep.txt", "unchanged");
    // Each is refused: missing padding, whitespace, padding inside or in excess, the URL-safe
    // alphabet and endings that are not the canonical form; the existing file stays unchanged.
    for (char const* bad : { "QUI", "QUJD\n", "QUJ DRA==", "QU=D", "QUJ=", "QQ=A", "-_8=", "Q===", "====" }) {
        EXPECT_EQ(write(m_work.path(), "keep.txt", bad), err("that file content was not readable")) << bad;
    }
    EXPECT_EQ(read_whole_file(m_work / "keep.txt"), "unchanged");
    EXPECT_EQ(write(m_work.path(), "ab.txt", "QUI=").value()["size"], 2);
    EXPECT_EQ(read_whole_file(m_work / "ab.txt"), "AB");
}

// Exactly 25 MiB is written; one byte more is refused and no file is created.
TEST_F(FileOpsTest, WriteLimitIsTwentyFiveMebibytes)
{
    std::string content(26214400, 'z');
    EXPECT_EQ(write(m_work.path(), "exact.bin", base64_encode(content)).value()["size"], 26214400);
    EXPECT_EQ(fs::file_size(m_work / "exact.bin"), 26214400u);
    content.push_back('z');
    EXPECT_EQ(write(m_work.path(), "over.bin", base64_encode(content)),
        err("that file is 25.0 MB \u2014 larger than Tolvek writes in one go (25 MB)"));
    EXPECT_FALSE(fs::exists(m_work / "over.bin"));
}

TEST_F(FileOpsTest, WriteErrors)
{
    fs::create_directory(m_work / "folder");
    auto plain = m_work.write("plain.txt", "x");
    fs::create_symlink(plain, m_work / "link.txt");
    auto const ok = base64_encode("data");
    // Every refused target leaves the existing file and the ungranted folder untouched.
    EXPECT_EQ(write(m_work.path(), "folder", ok), err("something that is not a file is already there"));
    EXPECT_EQ(write(m_work.path(), "link.txt", ok), err(POINTS_ELSEWHERE_ERROR));
    EXPECT_EQ(write(m_work.path(), "a..b", ok), err(BAD_FILE_NAME_ERROR));
    EXPECT_EQ(write(plain, "x.txt", ok), err(NOT_A_FOLDER_ERROR));
    EXPECT_EQ(write(m_outside.path(), "x.txt", ok), err(NOT_CONNECTED_ERROR));
    EXPECT_EQ(write_file(m_shell, *m_bridge, nullptr), err("missing folder"));
    EXPECT_EQ(write_file(m_shell, *m_bridge, { { "folder", "x" } }), err("missing name"));
    EXPECT_EQ(write_file(m_shell, *m_bridge, { { "folder", "x" }, { "name", "y" } }), err("missing contentB64"));
    EXPECT_EQ(read_whole_file(plain), "x");
    EXPECT_TRUE(fs::is_empty(m_outside.path()));
}

// A target that cannot be written is reported before the content is even decoded.
TEST_F(FileOpsTest, WriteChecksItsTargetBeforeItsContent)
{
    fs::create_directory(m_work / "folder");
    auto plain = m_work.write("plain.txt", "x");
    fs::create_symlink(plain, m_work / "link.txt");
    // Invalid base64 (missing padding), so each case shows that the target error is reported
    // before decoding.
    std::string const unreadable = "QUI";
    struct Case {
        fs::path folder;
        char const* name;
        std::string_view error;
    } const cases[] = {
        { m_work.path(), "folder", NOT_A_FILE_THERE_ERROR },
        { m_work.path(), "link.txt", POINTS_ELSEWHERE_ERROR },
        { m_work.path(), "a..b", BAD_FILE_NAME_ERROR },
        { plain, "x.txt", NOT_A_FOLDER_ERROR },
        { m_outside.path(), "x.txt", NOT_CONNECTED_ERROR },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.folder.string() + " " + c.name);
        EXPECT_EQ(write(c.folder, c.name, unreadable), err(c.error));
    }
}

TEST_F(FileOpsTest, AWriteThatFailsHalfWayLeavesTheOldContent)
{
    auto target = m_work.write("doc.txt", "the old content");
    // A file with a second name is written in place.
    auto linked = m_work.write("linked.txt", "the old linked content");
    fs::create_hard_link(linked, m_work / "alias.txt");
    auto answer = testing::answer_from_child([&] {
        // The child may write at most 1 MiB per file; the new content is twice that.
        ::signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored, going past the 1 MiB file-size limit fails the write with EFBIG
        // (error 27) rather than killing the child; both the replacement and the in-place write
        // hit it.
        rlimit const limit { 1048576, 1048576 };
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::string const content = base64_encode(std::string(2 * 1048576, 'n'));
        return outcome(write(m_work.path(), "doc.txt", content)) + "|" + outcome(write(m_work.path(), "linked.txt", content));
    });
    ASSERT_TRUE(answer);

    EXPECT_EQ(*answer, "could not write the file: File too large (os error 27)|could not write the file: File too large (os error 27)");
    EXPECT_EQ(read_whole_file(target), "the old content");
    // 22 bytes is the old linked content's length, so the failed write in place did not truncate
    // the file.
    ASSERT_EQ(fs::file_size(linked), 22u);
    EXPECT_EQ(read_whole_file(m_work / "alias.txt"), "the old linked content");
    EXPECT_EQ(names_in(m_work.path()), (std::set<std::string> { "doc.txt", "linked.txt", "alias.txt" }));
}

// Makes a file or folder unwritable (a folder: it takes no new entries): immutable where the file
// system and our rights allow it (this stops root too), else without write permission. Undone on
// destruction.
class Unwritable {
public:
    explicit Unwritable(fs::path path)
        : m_path(std::move(path))
    {
        int fd = ::open(m_path.c_str(), O_RDONLY);
        int flags = 0;
        // The immutable flag needs file-system support and the right to set it; writes to an
        // immutable file fail with EPERM, which is recorded as the error a write will give.
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0)
                m_errno = EPERM;
        }
        if (fd >= 0)
            ::close(fd);
        // The fallback is only for non-root users, since root writes past permission bits;
        // removing write permission makes writes fail with EACCES.
        if (!m_errno && ::geteuid() != 0) {
            fs::permissions(m_path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                fs::perm_options::remove);
            m_errno = EACCES;
        }
    }
    // Undoes both ways whichever one was used: clears the immutable flag if set, then gives the
    // owner write permission back.
    ~Unwritable()
    {
        int fd = ::open(m_path.c_str(), O_RDONLY);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL)) {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0)
            ::close(fd);
        fs::permissions(m_path, fs::perms::owner_write, fs::perm_options::add);
    }
    // The error a write gives, or 0 when the path could not be made unwritable.
    int error() const { return m_errno; }

private:
    fs::path m_path;
    int m_errno { 0 };
};

// The file already there is written in place, while a new name fails with the folder's error, and
// no temporary file is left behind.
TEST_F(FileOpsTest, AFolderThatTakesNoNewFileStillLetsItsWritableFilesBeWritten)
{
    auto target = m_work.write("closed/doc.txt", "old");
    Unwritable closed(m_work / "closed");
    if (!closed.error())
        GTEST_SKIP() << "cannot make a folder refuse new entries here";
    EXPECT_EQ(write(m_work / "closed", "doc.txt", base64_encode("new")).value()["size"], 3);
    EXPECT_EQ(read_whole_file(target), "new");
    EXPECT_EQ(write(m_work / "closed", "other.txt", base64_encode("new")),
        err("could not write the file: " + os_error_text(closed.error())));
    EXPECT_EQ(names_in(m_work / "closed"), (std::set<std::string> { "doc.txt" }));
}

TEST_F(FileOpsTest, AnUnwritableFileIsNotReplaced)
{
    auto target = m_work.write("doc.txt", "old");
    Unwritable locked(target);
    if (!locked.error())
        GTEST_SKIP() << "cannot make a file unwritable here";
    EXPECT_EQ(write(m_work.path(), "doc.txt", base64_encode("new")),
        err("could not write the file: " + os_error_text(locked.error())));
    EXPECT_EQ(read_whole_file(target), "old");
    EXPECT_EQ(names_in(m_work.path()), (std::set<std::string> { "doc.txt" }));
}

// The nobody user writes root's 0666 file in a 0777 folder; it must keep owner 0 and mode 0666
// with only one name left in the folder.
TEST_F(FileOpsTest, AnotherUsersFileInASharedFolderKeepsItsOwner)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as a second user";
    fs::permissions(m_work.path(), static_cast<fs::perms>(0777));
    auto shared = m_work.write("shared.txt", "old");
    fs::permissions(shared, static_cast<fs::perms>(0666));
    auto answer = in_child(become_nobody, [&] { return outcome(write(m_work.path(), "shared.txt", base64_encode("new"))); });
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "ok");
    EXPECT_EQ(read_whole_file(shared), "new");
    struct stat st;
    ASSERT_EQ(::stat(shared.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_EQ(names_in(m_work.path()), (std::set<std::string> { "shared.txt" }));
}

TEST_F(FileOpsTest, AFolderThatCannotBeListedCanStillBeWrittenTo)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as a second user";
    fs::permissions(m_work.path(), static_cast<fs::perms>(0755));
    fs::create_directory(m_work / "dropbox");
    // Write and search but no read, so the write must succeed without listing the folder.
    fs::permissions(m_work / "dropbox", static_cast<fs::perms>(0333)); // write and search, no read
    auto answer = in_child(become_nobody, [&] { return outcome(write(m_work / "dropbox", "in.txt", base64_encode("dropped"))); });
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "ok");
    EXPECT_EQ(read_whole_file(m_work / "dropbox/in.txt"), "dropped");
}

// Both names see the new content, and the link count stays 2, so the file was written in place.
TEST_F(FileOpsTest, AHardLinkedFileIsWrittenForAllItsNames)
{
    auto target = m_work.write("doc.txt", "old");
    fs::create_hard_link(target, m_work / "alias.txt");
    EXPECT_EQ(write(m_work.path(), "doc.txt", base64_encode("new")).value()["size"], 3);
    EXPECT_EQ(read_whole_file(m_work / "alias.txt"), "new");
    EXPECT_EQ(fs::hard_link_count(target), 2u);
}

TEST_F(FileOpsTest, AFullDiskStillTakesContentNoLargerThanTheOld)
{
    auto const disk = m_work / "disk";
    fs::create_directory(disk);
    auto small_disk = [&] { return mount_small_disk(disk); };
    auto answer = in_child(small_disk, [&] {
        // 40 KiB of old content on a 64 KiB disk leaves no room for a second 30 KiB copy.
        std::ofstream(disk / "doc.bin", std::ios::binary) << std::string(40 * 1024, 'o');
        // No room for a second copy: the smaller content is written over the old.
        std::string answers = outcome(write(disk, "doc.bin", base64_encode(std::string(30 * 1024, 's'))));
        answers += "|" + std::to_string(fs::file_size(disk / "doc.bin"));
        // Larger content that does not fit fails and leaves the old content whole.
        answers += "|" + outcome(write(disk, "doc.bin", base64_encode(std::string(50 * 1024, 'l'))));
        answers += "|" + read_whole_file(disk / "doc.bin").substr(0, 1) + std::to_string(fs::file_size(disk / "doc.bin"));
        answers += "|" + std::to_string(names_in(disk).size());
        return answers;
    });
    if (!answer)
        GTEST_SKIP() << "cannot mount a small disk here";
    // The 30 KiB content goes in place; the 50 KiB write fails with ENOSPC, and the file still
    // holds 30720 bytes of 's' under its single name.
    EXPECT_EQ(*answer, "ok|30720|could not write the file: " + os_error_text(ENOSPC) + "|s30720|1");
}

// Text of `size` bytes that differs from a shifted copy of itself.
std::string pattern_of(std::size_t size)
{
    std::string text(size, '\0');
    // Letters repeat every 23 bytes, so the text differs from a copy shifted by any amount that is
    // not a multiple of 23.
    for (std::size_t at = 0; at < size; ++at)
        text[at] = static_cast<char>('a' + at % 23);
    return text;
}

TEST_F(FileOpsTest, AWriteInPlaceThatDoesNotFitLeavesTheOldContentWhole)
{
    auto const disk = m_work / "disk";
    fs::create_directory(disk);
    auto small_disk = [&] { return mount_small_disk(disk); };
    auto answer = in_child(small_disk, [&] {
        std::ofstream(disk / "linked.txt", std::ios::binary) << pattern_of(4900);
        fs::create_hard_link(disk / "linked.txt", disk / "alias.txt");
        fs::create_directory(disk / "closed");
        std::ofstream(disk / "closed/doc.txt", std::ios::binary) << pattern_of(700);
        // 4 MiB long, 4 KiB of it held on the disk, at its end.
        make_sized_file(disk / "sparse.bin", 4 * 1048576, pattern_of(4096));
        // The second sparse file gets another name so that it is written in place.
        make_sized_file(disk / "sparse-linked.bin", 4 * 1048576, pattern_of(4096));
        fs::create_hard_link(disk / "sparse-linked.bin", disk / "sparse-alias.bin");
        Unwritable closed(disk / "closed");
        // Fills what is left of the disk, so no write below finds room for new blocks.
        std::ofstream(disk / "filler", std::ios::binary) << std::string(64 * 1024, 'f'); // takes what is left
        struct Road {
            fs::path folder;
            std::string name;
            std::string other_name;
            std::size_t new_size;
        };
        // Each road is written in place for a different reason: a second name, a folder that takes
        // no new entry, or no room for a copy. Each write needs more blocks than are free, so each
        // must fail with ENOSPC without changing any name's content.
        Road const roads[] = {
            { disk, "linked.txt", "alias.txt", 300000 },
            { disk / "closed", "doc.txt", "", 300000 },
            { disk, "sparse.bin", "", 300000 },
            // Shorter than the file, but over its holes.
            { disk, "sparse-linked.bin", "sparse-alias.bin", 8192 },
        };
        // Shows up in the answer when the folder could not be made unwritable, which the expected
        // text does not allow.
        std::string seen = closed.error() ? "" : "the folder takes new entries\n";
        for (auto const& road : roads) {
            auto const old_content = read_whole_file(road.folder / road.name);
            seen += road.name + ": " + outcome(write(road.folder, road.name, base64_encode(std::string(road.new_size, 'n'))));
            for (auto const& name : { road.name, road.other_name }) {
                if (!name.empty() && read_whole_file(road.folder / name) != old_content)
                    seen += " | " + name + " changed";
            }
            seen += "\n";
        }
        for (auto const& name : names_in(disk))
            seen += name + " ";
        for (auto const& name : names_in(disk / "closed"))
            seen += "closed/" + name;
        return seen;
    });
    ASSERT_TRUE(answer) << "root cannot mount a small disk here";
    std::string const no_room = ": could not write the file: " + os_error_text(ENOSPC) + "\n";
    EXPECT_EQ(*answer,
        "linked.txt" + no_room + "doc.txt" + no_room + "sparse.bin" + no_room + "sparse-linked.bin" + no_room
            + "alias.txt closed filler linked.txt sparse-alias.bin sparse-linked.bin sparse.bin closed/doc.txt");
}

TEST_F(FileOpsTest, AWriteInPlaceLeavesExactlyTheNewContentWhateverTheLengths)
{
    // Each file has a second name, so that it is written in place; it is read back through that one.
    std::string const old_content = "0123456789";
    // New contents shorter than, equal to and longer than the 10-byte old content, including the
    // empty one.
    std::string const contents[] = { "", "abc", "abcdefghij", pattern_of(26) };
    auto write_each = [&](fs::path const& folder) {
        std::string seen;
        auto check = [&](std::string const& name, std::string const& content) {
            fs::create_hard_link(folder / name, folder / (name + ".link"));
            seen += name + ": " + outcome(write(folder, name, base64_encode(content)));
            // The content read back through the other name must match exactly, with nothing left
            // over from the old bytes.
            if (auto const now = read_whole_file(folder / (name + ".link")); now != content)
                seen += " reads \"" + now.substr(0, 40) + "\" (" + std::to_string(now.size()) + " bytes)";
            seen += "\n";
        };
        for (std::size_t at = 0; at < std::size(contents); ++at) {
            auto const name = fmt::format("doc-{}.txt", at);
            std::ofstream(folder / name, std::ios::binary) << old_content;
            check(name, contents[at]);
        }
        // Holes under the new content, and held bytes past it.
        make_sized_file(folder / "sparse.bin", 1048576, "the end");
        // 5000 bytes over a hole in a sparse 1 MiB file whose data sits only at its end;
        // afterwards the file must hold only the new content.
        check("sparse.bin", pattern_of(5000));
        return seen;
    };
    std::string expected;
    for (std::size_t at = 0; at < std::size(contents); ++at)
        expected += fmt::format("doc-{}.txt: ok\n", at);
    expected += "sparse.bin: ok\n";

    auto const here = m_work / "here";
    fs::create_directory(here);
    EXPECT_EQ(write_each(here), expected);
    {
        SCOPED_TRACE("a file system that cannot reserve room");
        auto const memory = m_work / "memory";
        fs::create_directory(memory);
        // The same writes on a ramfs, where room cannot be reserved ahead of writing.
        auto answer = in_child([&] { return mount_in_own_namespace(memory, "ramfs", ""); }, [&] { return write_each(memory); });
        ASSERT_TRUE(answer) << "root cannot mount a file system here";
        EXPECT_EQ(*answer, expected);
    }
}

TEST_F(FileOpsTest, AnotherUsersSetIdFileWrittenInPlaceLosesTheBits)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as a second user";
    fs::permissions(m_work.path(), static_cast<fs::perms>(0755));
    auto const tool = m_work.write("tool", "#!/bin/sh\necho the old tool\n");
    // Set-uid, set-gid and sticky bits all set, plus rwx for everyone, so the nobody user can
    // write it.
    ASSERT_EQ(::chmod(tool.c_str(), 06777), 0);
    fs::create_hard_link(tool, m_work / "tool.link");
    auto answer = in_child(become_nobody, [&] { return outcome(write(m_work.path(), "tool", base64_encode("#!/bin/sh\necho new\n"))); });
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "ok");
    EXPECT_EQ(read_whole_file(m_work / "tool.link"), "#!/bin/sh\necho new\n");
    struct stat st;
    ASSERT_EQ(::stat(tool.c_str(), &st), 0);
    // Written in place by another user, the file keeps owner 0 and its mode without the set-id
    // bits.
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    EXPECT_EQ(st.st_uid, 0u);
}

// --- what a replacement keeps ---

// The extended attributes of a path (not following a link), by name.
std::map<std::string, std::string> attributes_of(fs::path const& path)
{
    std::map<std::string, std::string> attributes;
    // 64 KiB buffers; the listed names come back separated by NUL bytes, and the loop steps past
    // each NUL to the next name.
    std::string names(65536, '\0');
    auto const listed = ::llistxattr(path.c_str(), names.data(), names.size());
    EXPECT_GE(listed, 0) << path;
    names.resize(listed < 0 ? 0 : static_cast<std::size_t>(listed));
    for (std::size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
        std::string const name = names.c_str() + at;
        std::string value(65536, '\0');
        auto const got = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
        EXPECT_GE(got, 0) << name;
        value.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
        attributes[name] = value;
    }
    return attributes;
}

// The attribute form of a POSIX ACL that gives the owner rw, user nobody r and nothing to others.
std::string acl_with_nobody_reading()
{
    std::string acl;
    // Appends each value's raw bytes in host byte order.
    auto const put = [&](auto value) { acl.append(reinterpret_cast<char const*>(&value), sizeof value); };
    // A version header, then one tag, permission and id entry for each part of the ACL.
    put(std::uint32_t { POSIX_ACL_XATTR_VERSION });
    auto const entry = [&](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
        put(tag);
        put(perm);
        put(id);
    };
    // Entries that name no particular user or group carry the undefined id.
    auto const none = static_cast<std::uint32_t>(ACL_UNDEFINED_ID);
    entry(ACL_USER_OBJ, ACL_READ | ACL_WRITE, none);
    // 65534 is the id of the nobody user used by become_nobody.
    entry(ACL_USER, ACL_READ, 65534);
    entry(ACL_GROUP_OBJ, ACL_READ, none);
    entry(ACL_MASK, ACL_READ, none);
    entry(ACL_OTHER, 0, none);
    return acl;
}

bool set_attribute(fs::path const& path, std::string const& name, std::string const& value)
{
    return ::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0;
}

// lstat, so a link reports its own inode and not its target's.
ino_t inode_of(fs::path const& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

TEST_F(FileOpsTest, AReplacedFileKeepsItsExtendedAttributesAndAcl)
{
    auto const target = m_work.write("doc.txt", "the old content");
    if (!set_attribute(target, "user.origin", "https://example.test/doc"))
        GTEST_SKIP() << "the temporary folder's file system keeps no user attributes: " << os_error_text(errno);
    if (!set_attribute(target, "system.posix_acl_access", acl_with_nobody_reading()))
        GTEST_SKIP() << "the temporary folder's file system keeps no ACLs: " << os_error_text(errno);
    ASSERT_TRUE(set_attribute(target, "user.binary", std::string("\0\x01\xff", 3)));
    ASSERT_TRUE(set_attribute(target, "user.empty", ""));
    auto const attributes = attributes_of(target);
    ASSERT_EQ(attributes.count("system.posix_acl_access"), 1u);
    auto const mode = fs::status(target).permissions();
    auto const inode = inode_of(target);

    EXPECT_EQ(write(m_work.path(), "doc.txt", base64_encode("new")).value()["size"], 3);
    EXPECT_EQ(read_whole_file(target), "new");
    // A new inode shows the file was replaced, and the replacement must carry the attributes, ACL
    // included, and the mode.
    EXPECT_NE(inode_of(target), inode) << "the file was written in place, not replaced";
    EXPECT_EQ(attributes_of(target), attributes);
    EXPECT_EQ(fs::status(target).permissions(), mode);

    // A file without an ACL of its own does not get the one its folder gives new files.
    auto const plain = m_work.write("shared/plain.txt", "old");
    fs::permissions(plain, static_cast<fs::perms>(0640));
    // A default ACL on the folder is one that new files in it inherit.
    ASSERT_TRUE(set_attribute(m_work / "shared", "system.posix_acl_default", acl_with_nobody_reading()));
    ASSERT_TRUE(attributes_of(plain).empty());
    EXPECT_EQ(write(m_work / "shared", "plain.txt", base64_encode("new")).value()["size"], 3);
    EXPECT_EQ(read_whole_file(plain), "new");
    // A replaced file that had no ACL must not pick up the folder's default one, while a new file
    // still does.
    EXPECT_EQ(attributes_of(plain), (std::map<std::string, std::string> {}));
    EXPECT_EQ(fs::status(plain).permissions(), static_cast<fs::perms>(0640));
    // A new file still gets it.
    EXPECT_EQ(write(m_work / "shared", "new.txt", base64_encode("new")).value()["size"], 3);
    EXPECT_EQ(attributes_of(m_work / "shared/new.txt").count("system.posix_acl_access"), 1u);
}

TEST_F(FileOpsTest, AReplacedFileLosesTheSetIdBitsThatWouldLendItsNewContentPrivileges)
{
    // Set-uid always goes; set-gid only with group-execute (without it the bit marks mandatory
    // locking); every other bit stays. The bits go even when root writes, which the system would
    // let keep them.
    struct Case {
        mode_t before;
        mode_t after;
    };
    // 02745 has no group execute, so set-gid stays; 07755 keeps its sticky bit and becomes 01755;
    // 04640 loses set-uid even without execute.
    Case const cases[] = {
        { 04755, 0755 },
        { 04640, 0640 },
        { 02755, 0755 },
        { 06771, 0771 },
        { 07755, 01755 },
        { 02745, 02745 },
        { 02644, 02644 },
    };
    for (auto const& c : cases) {
        std::string const name = fmt::format("tool-{:o}", c.before);
        auto const target = m_work.write(name, "#!/bin/sh\necho the old tool\n");
        ASSERT_EQ(::chmod(target.c_str(), c.before), 0) << name;
        struct stat st;
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        ASSERT_EQ(st.st_mode & 07777, c.before) << name << ": the file system would not keep the mode";
        auto const inode = st.st_ino;

        EXPECT_EQ(outcome(write(m_work.path(), name, base64_encode("#!/bin/sh\necho new\n"))), "ok") << name;
        EXPECT_EQ(read_whole_file(target), "#!/bin/sh\necho new\n") << name;
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_NE(st.st_ino, inode) << name << ": written in place, not replaced";
        EXPECT_EQ(st.st_mode & 07777, c.after) << fmt::format("{}: {:o}", name, st.st_mode & 07777);
    }
}

TEST_F(FileOpsTest, AFileWrittenInPlaceLosesTheSetIdBitsEvenWhenRootWrites)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the system itself takes the bits away from any other writer";
    struct Mode {
        mode_t before;
        mode_t after;
    };
    Mode const modes[] = { { 06755, 0755 }, { 04750, 0750 }, { 02644, 02644 } };
    // The new content is smaller than the old, so that a full disk still takes it in place, and
    // larger than what one write in place frees, so that the next does not fit beside it either.
    std::string const old_content(20 * 1024, 'o');
    // 16 KiB is less than the old 20 KiB, so it fits in place, and each write in place frees only
    // 4 KiB, too little for the next tool's copy to fit beside it.
    std::string const new_content(16 * 1024, 'n');
    auto name_of = [](Mode const& mode) { return fmt::format("tool-{:o}", mode.before); };
    // Three tools per folder, one for each mode, all filled with the old content.
    auto make_tools = [&](fs::path const& folder) {
        for (auto const& mode : modes) {
            auto const file = folder / name_of(mode);
            std::ofstream(file, std::ios::binary) << old_content;
            ::chmod(file.c_str(), mode.before);
        }
    };
    // Writes each tool and tells, through each of its names, what it became.
    auto write_tools = [&](fs::path const& folder, std::string_view link_suffix) {
        std::string seen;
        for (auto const& mode : modes) {
            auto const name = name_of(mode);
            // Taken before writing, so a changed inode shows as "replaced".
            auto const inode = inode_of(folder / name);
            seen += name + ": " + outcome(write(folder, name, base64_encode(new_content)));
            for (auto const& each : { name, name + std::string(link_suffix) }) {
                struct stat st {};
                ::stat((folder / each).c_str(), &st);
                // Records the mode, " replaced" if the inode changed, and " old content" if the
                // new content is missing; the expected text has neither, so every write is in
                // place with the new content.
                seen += fmt::format(" | {} {:o}{}{}", each, st.st_mode & 07777, st.st_ino == inode ? "" : " replaced",
                    read_whole_file(folder / each) == new_content ? "" : " old content");
                // Without a link suffix only the name itself is checked.
                if (link_suffix.empty())
                    break;
            }
            seen += "\n";
        }
        return seen;
    };
    auto expected = [&](std::string_view link_suffix) {
        std::string seen;
        for (auto const& mode : modes) {
            auto const name = name_of(mode);
            seen += name + ": ok";
            for (auto const& each : { name, name + std::string(link_suffix) }) {
                seen += fmt::format(" | {} {:o}", each, mode.after);
                if (link_suffix.empty())
                    break;
            }
            seen += "\n";
        }
        return seen;
    };

    // Each way a write goes in place.
    {
        SCOPED_TRACE("a file with a second name");
        auto const folder = m_work / "linked";
        fs::create_directory(folder);
        make_tools(folder);
        for (auto const& mode : modes)
            fs::create_hard_link(folder / name_of(mode), folder / (name_of(mode) + ".link"));
        EXPECT_EQ(write_tools(folder, ".link"), expected(".link"));
    }
    {
        SCOPED_TRACE("a folder that takes no new entry");
        auto const folder = m_work / "closed";
        fs::create_directory(folder);
        make_tools(folder);
        Unwritable closed(folder);
        // When the folder cannot be made to refuse new entries, that way of writing in place
        // cannot be tested, and it counts as a failure.
        if (closed.error())
            EXPECT_EQ(write_tools(folder, ""), expected(""));
        else
            ADD_FAILURE() << "root cannot make a folder refuse new entries here";
    }
    {
        SCOPED_TRACE("a disk too full for a second copy");
        auto const disk = m_work / "disk";
        fs::create_directory(disk);
        auto small_disk = [&] { return mount_small_disk(disk); };
        auto answer = in_child(small_disk, [&] {
            make_tools(disk);
            // No room left for a second copy.
            std::ofstream(disk / "filler", std::ios::binary) << std::string(64 * 1024, 'f');
            return write_tools(disk, "");
        });
        ASSERT_TRUE(answer) << "root cannot mount a small disk here";
        EXPECT_EQ(*answer, expected(""));
    }
}

TEST_F(FileOpsTest, AFileWhoseAttributesCannotBeCarriedOverIsWrittenInPlace)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as a second user";
    fs::permissions(m_work.path(), static_cast<fs::perms>(0755));
    auto const box = m_work / "box";
    auto const target = m_work.write("box/doc.txt", "the old content");
    if (!set_attribute(target, "user.tag", "kept"))
        GTEST_SKIP() << "the temporary folder's file system keeps no user attributes: " << os_error_text(errno);
    // Its owner may write the file but not read it, so its attributes cannot be read to be copied.
    ASSERT_EQ(::chown(box.c_str(), 65534, 65534), 0);
    // The nobody user owns the folder and the file, and the file is write-only to it, so its
    // attributes cannot be read for copying.
    ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    fs::permissions(target, static_cast<fs::perms>(0200));
    auto const inode = inode_of(target);

    auto answer = in_child(become_nobody, [&] { return outcome(write(box, "doc.txt", base64_encode("new"))); });
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "ok");
    EXPECT_EQ(read_whole_file(target), "new");
    // The same inode and the attribute kept show the file was written in place instead of
    // replaced.
    EXPECT_EQ(inode_of(target), inode);
    EXPECT_EQ(attributes_of(target), (std::map<std::string, std::string> { { "user.tag", "kept" } }));
    EXPECT_EQ(names_in(box), (std::set<std::string> { "doc.txt" }));
}

TEST_F(FileOpsTest, AWriteRemovesStaleTemporaryFilesLeftInItsFolder)
{
    // An hour old, older than the age at which the write removes leftover temporaries.
    timespec const hour_ago { ::time(nullptr) - 3600, 0 };
    auto const age = [&](fs::path const& path) {
        timespec const times[2] = { hour_ago, hour_ago };
        // AT_SYMLINK_NOFOLLOW ages the link itself, not what it points at.
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    };
    auto const stale = [&](std::string const& relative) { age(m_work.write(relative, "left over")); };

    stale(".tolvek-write-0123456789abcdef.tmp");
    stale(".tolvek-write-fedcba9876543210.tmp");
    // Left fresh, as a write still under way, so it has to be kept.
    m_work.write(".tolvek-write-00000000000000aa.tmp", "a write under way");
    // Not ours by name, or not a file, or in another folder.
    std::set<std::string> const kept_names { ".tolvek-write-0123456789ABCDEF.tmp", ".tolvek-write-0123.tmp",
        ".tolvek-write-0123456789abcdef.tmp.keep", "tolvek-write-0123456789abcdef.tmp",
        ".tolvek-write-0123456789abcdefa.tmp" };
    for (auto const& name : kept_names)
        stale(name);
    // A folder and a link with a temporary's name are kept, since only regular files are removed.
    fs::create_directory(m_work / ".tolvek-write-1111111111111111.tmp");
    age(m_work / ".tolvek-write-1111111111111111.tmp");
    fs::create_symlink("elsewhere", m_work / ".tolvek-write-2222222222222222.tmp");
    age(m_work / ".tolvek-write-2222222222222222.tmp");
    // In another folder, so a write to m_work does not touch it.
    stale("sub/.tolvek-write-3333333333333333.tmp");
    bool const root = ::geteuid() == 0;
    // When run as root, a file of another owner with a stale temporary's name is kept as well.
    if (root) {
        stale(".tolvek-write-4444444444444444.tmp");
        ASSERT_EQ(::lchown((m_work / ".tolvek-write-4444444444444444.tmp").c_str(), 65534, 65534), 0);
    }

    EXPECT_EQ(write(m_work.path(), "new.txt", base64_encode("new")).value()["size"], 3);
    // After the write, only the two stale temporaries in m_work are gone.
    std::set<std::string> expected = kept_names;
    expected.insert({ "new.txt", "sub", ".tolvek-write-00000000000000aa.tmp", ".tolvek-write-1111111111111111.tmp",
        ".tolvek-write-2222222222222222.tmp" });
    if (root)
        expected.insert(".tolvek-write-4444444444444444.tmp");
    EXPECT_EQ(names_in(m_work.path()), expected);
    EXPECT_TRUE(fs::exists(m_work / "sub/.tolvek-write-3333333333333333.tmp"));
}

// --- links swapped in after the check ---

// Keeps exchanging two names (a real entry and a link to outside the grants) until stopped.
class Swapper {
public:
    Swapper(fs::path a, fs::path b)
        : m_thread([this, a = std::move(a), b = std::move(b)] {
            while (!m_stop.load()) {
                // RENAME_EXCHANGE swaps the two names in one step, so at any moment one holds the
                // real entry and the other the link.
                if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0)
                    m_swaps.fetch_add(1);
            }
        })
    {
    }
    ~Swapper()
    {
        m_stop.store(true);
        m_thread.join();
        // At least one swap must have happened, or the race was never run.
        EXPECT_GT(m_swaps.load(), 0) << "nothing was swapped";
    }

private:
    std::atomic<bool> m_stop { false };
    std::atomic<int> m_swaps { 0 };
    std::thread m_thread;
};

TEST_F(FileOpsTest, ALinkSwappedInAfterTheCheckIsNeverFollowed)
{
    // In memory where possible, so that the many synced writes stay quick.
    FastTempDir work;
    // Never granted; each check shows no read or write reached it through a link.
    FastTempDir outside;
    add_root(*m_bridge, work.path());
    auto put = [](fs::path const& path, std::string const& content) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    };
    constexpr int iterations = 3000;
    auto const inside = base64_encode("inside");
    put(outside.path() / "f.txt", "OUTSIDE SECRET");
    put(outside.path() / "secret.txt", "OUTSIDE SECRET");
    put(outside.path() / "deeper/hidden-away.txt", "OUTSIDE SECRET");
    put(work.path() / "f.txt", "inside");
    put(work.path() / "sub/f.txt", "inside");
    put(work.path() / "sub/deeper/d.txt", "inside");
    fs::create_symlink(outside.path() / "secret.txt", work.path() / "file-link");
    fs::create_directory_symlink(outside.path(), work.path() / "folder-link");
    // The only errors an operation may give while names change under it; anything else fails the
    // test.
    std::set<std::string_view> const allowed_errors { FILE_IS_GONE_ERROR, NOT_CONNECTED_ERROR, FILE_GONE_ERROR,
        POINTS_ELSEWHERE_ERROR, NOT_A_FOLDER_ERROR, NOT_A_FILE_THERE_ERROR };

    auto check_outside_untouched = [&] {
        EXPECT_EQ(read_whole_file(outside.path() / "f.txt"), "OUTSIDE SECRET");
        EXPECT_EQ(read_whole_file(outside.path() / "secret.txt"), "OUTSIDE SECRET");
        EXPECT_EQ(names_in(outside.path()), (std::set<std::string> { "f.txt", "secret.txt", "deeper" }));
    };

    // Reads while a file, then a folder on the path, keeps trading places with a link outside.
    for (auto const& [real, link, file] : { std::tuple { "f.txt", "file-link", "f.txt" }, std::tuple { "sub", "folder-link", "sub/f.txt" } }) {
        // Swaps the file, then the folder on its path, with a link leading outside; a read must
        // return the inside content or an allowed error, never the outside secret.
        Swapper swapper(work.path() / real, work.path() / link);
        std::map<std::string, int> outcomes;
        for (int i = 0; i < iterations; ++i) {
            auto result = read(work.path() / file);
            if (result) {
                ASSERT_EQ(result->at("contentB64"), inside) << real;
                ++outcomes["read"];
            } else {
                ASSERT_TRUE(allowed_errors.contains(result.error())) << result.error();
                ++outcomes[result.error()];
            }
        }
        // Prints how often each outcome happened, to show both reads and refusals took place.
        for (auto const& [outcome, count] : outcomes)
            std::printf("  %s: %s x%d\n", real, outcome.c_str(), count);
    }

    // Writes while the folder trades places with a link outside.
    {
        // Writes under a folder that keeps trading places with a link outside; afterwards the
        // outside files must be unchanged.
        Swapper swapper(work.path() / "sub", work.path() / "folder-link");
        for (int i = 0; i < iterations; ++i) {
            auto written = write(work.path() / "sub", "f.txt", inside);
            if (!written) {
                ASSERT_TRUE(allowed_errors.contains(written.error())) << written.error();
            }
        }
    }
    check_outside_untouched();

    // Writes while the file keeps being replaced by a link outside and back by a file (a write
    // may replace the link, which then has to be made anew).
    {
        std::atomic<bool> stop { false };
        // Keeps putting a link to outside, then a fresh file, at f.txt by rename, while the main
        // thread writes to that name.
        std::thread linker([&] {
            auto const target = work.path() / "f.txt";
            auto const new_link = work.path() / "new-link";
            auto const new_file = work.path() / "new-file";
            while (!stop.load()) {
                ::symlink((outside.path() / "secret.txt").c_str(), new_link.c_str());
                ::rename(new_link.c_str(), target.c_str());
                std::ofstream(new_file) << "inside";
                ::rename(new_file.c_str(), target.c_str());
            }
        });
        for (int i = 0; i < iterations; ++i) {
            auto written = write(work.path(), "f.txt", inside);
            if (!written) {
                ASSERT_TRUE(allowed_errors.contains(written.error())) << written.error();
            }
        }
        stop.store(true);
        linker.join();
    }
    check_outside_untouched();

    // The walk never enters a subfolder that became a link after it was listed.
    std::set<std::string> const inside_files { "f.txt", "file-link", "new-file", "sub/f.txt", "sub/deeper/d.txt",
        "folder-link/f.txt", "folder-link/deeper/d.txt" };
    // The real folder may turn up under the link's name after a swap, which is why folder-link
    // paths are allowed; every indexed path must still lie inside.
    Swapper swapper(work.path() / "sub", work.path() / "folder-link");
    for (int i = 0; i < iterations / 10; ++i) {
        for (auto const& rel : indexed_rel_paths(work.path()))
            ASSERT_TRUE(inside_files.contains(rel)) << rel;
    }
}

// --- reveal ---

TEST_F(FileOpsTest, RevealShowsGrantedItemsOnly)
{
    // Granted files and folders are passed to the shell, the folder with its trailing slash
    // removed.
    auto file = m_work.write("sub/r.txt", "r");
    EXPECT_EQ(reveal(m_shell, *m_bridge, { { "path", file.string() } }).value(), (nlohmann::json { { "revealed", true } }));
    EXPECT_EQ(reveal(m_shell, *m_bridge, { { "path", (m_work / "sub/").string() } }).value()["revealed"], true);
    EXPECT_EQ(m_fake->revealed(), (std::vector<fs::path> { file, m_work / "sub" }));

    // Ungranted paths are refused, a shell failure turns into the operation's own error, and empty
    // args count as a missing path.
    EXPECT_EQ(reveal(m_shell, *m_bridge, { { "path", m_outside.path().string() } }), err(NOT_CONNECTED_ERROR));
    m_fake->set_reveal_result(std::unexpected(std::string("no file manager")));
    EXPECT_EQ(reveal(m_shell, *m_bridge, { { "path", file.string() } }), err("that folder could not be opened"));
    EXPECT_EQ(reveal(m_shell, *m_bridge, {}), err("missing path"));
}

} // namespace
} // namespace tolvek
