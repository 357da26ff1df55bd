#include "support/private_folder.h"

#include "support/owner_only.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

mode_t mode_of(fs::path const& path)
{
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(OwnerOnlyFolder, MadeWithItsParentsOwnerOnlyWhateverTheUmask)
{
    testing::ScopedUmask usual(022);
    TempDir dir;
    fs::create_directory(dir / "home"); // the user's own, left as it is
    ASSERT_TRUE(make_owner_only_folder(dir / "home/.local/share/app"));
    EXPECT_EQ(mode_of(dir / "home"), 0755u);
    EXPECT_EQ(testing::not_owner_only(dir.path(), { "home/.local", "home/.local/share", "home/.local/share/app" }),
        std::vector<std::string> {});
    // Made again: nothing changes and nothing fails.
    EXPECT_TRUE(make_owner_only_folder(dir / "home/.local/share/app"));
}

// The folders of the user's home and the one in the shared temporary folder: an open folder of
// this user is tightened; a link is never changed (in the temporary folder it is refused, as
// another user may have planted it).
TEST(OwnerOnlyFolder, AnOpenFolderOfThisUserIsTightenedALinkNeverIs)
{
    struct Road {
        char const* name;
        bool (*make)(fs::path const&);
        bool link_used;
    };
    Road const roads[] = {
        { "make_owner_only_folder",
            [](fs::path const& folder) { return make_owner_only_folder(folder).has_value(); }, true },
        { "make_own_private_folder", make_own_private_folder, false },
    };
    testing::ScopedUmask usual(022);
    for (auto const& road : roads) {
        SCOPED_TRACE(road.name);
        TempDir dir;
        fs::create_directory(dir / "open");
        fs::permissions(dir / "open", fs::perms(02755));
        ASSERT_TRUE(road.make(dir / "open"));
        EXPECT_EQ(mode_of(dir / "open"), 02700u); // set-group-id stays

        fs::create_directory(dir / "elsewhere");
        fs::create_directory_symlink(dir / "elsewhere", dir / "linked");
        EXPECT_EQ(road.make(dir / "linked"), road.link_used);
        EXPECT_EQ(mode_of(dir / "elsewhere"), 0755u);
    }
}

TEST(OwnerOnlyFolder, SomethingElseAtTheNameFailsAFolderOfAnotherUserIsLeftAlone)
{
    testing::ScopedUmask usual(022);
    TempDir dir;
    dir.write("a-file", "");
    EXPECT_FALSE(make_owner_only_folder(dir / "a-file"));
    EXPECT_FALSE(make_owner_only_folder(dir / "a-file/below"));

    if (::geteuid() == 0) {
        fs::create_directory(dir / "theirs");
        ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
        EXPECT_TRUE(make_owner_only_folder(dir / "theirs"));
        EXPECT_EQ(mode_of(dir / "theirs"), 0755u);
    }
}

} // namespace
} // namespace tolvek
