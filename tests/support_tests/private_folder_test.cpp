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

TEST(OwnerOnlyFolder, AnOpenFolderOfThisUserIsTightenedAndNothingElseIsTouched)
{
    testing::ScopedUmask usual(022);
    TempDir dir;
    fs::create_directory(dir / "open");
    fs::permissions(dir / "open", fs::perms(02775));
    ASSERT_TRUE(make_owner_only_folder(dir / "open"));
    EXPECT_EQ(mode_of(dir / "open"), 02700u); // set-group-id stays

    // A link the user made to keep the folder elsewhere is used, and what it points to is theirs.
    fs::create_directory(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", dir / "linked");
    EXPECT_TRUE(make_owner_only_folder(dir / "linked"));
    EXPECT_EQ(mode_of(dir / "elsewhere"), 0755u);

    // Something else at the name.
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

TEST(OwnPrivateFolder, AnOpenFolderOfThisUserIsTightenedALinkIsRefused)
{
    testing::ScopedUmask usual(022);
    TempDir dir;
    fs::create_directory(dir / "shared-name");
    fs::permissions(dir / "shared-name", fs::perms(0755));
    EXPECT_TRUE(make_own_private_folder(dir / "shared-name"));
    EXPECT_EQ(mode_of(dir / "shared-name"), 0700u);

    // A link planted at the name is refused without changing what it points to.
    fs::create_directory(dir / "victim");
    fs::create_directory_symlink(dir / "victim", dir / "planted");
    EXPECT_FALSE(make_own_private_folder(dir / "planted"));
    EXPECT_EQ(mode_of(dir / "victim"), 0755u);
}

} // namespace
} // namespace tolvek
