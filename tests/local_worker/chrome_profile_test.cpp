/*
 * Tests reading the recorded profile mode, mapping each mode to a profile folder, and finding the
 * browser executable. The environments come from env_of and the search list from
 * ScopedChromePlaces, so the process's own environment plays no part.
 */
#include "worker_test_support.h"

#include "local_worker/chrome_profile.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <map>
#include <unistd.h>

namespace tolvek::testing {
namespace {

namespace fs = std::filesystem;

TEST(ChromeProfileMode, ReadFromTheModeFile)
{
    // Only the exact lowercase word counts, once ASCII and Unicode whitespace is trimmed from both
    // ends. Other case, an invalid UTF-8 byte at either end, or a second word all give Off.
    std::pair<std::string, ChromeProfileMode> const cases[] = {
        { "main", ChromeProfileMode::Main },
        { "main\n", ChromeProfileMode::Main },
        { "  main  ", ChromeProfileMode::Main },
        { "dedicated\r\n", ChromeProfileMode::Dedicated },
        { "\xC2\xA0" "dedicated\xE2\x80\x83", ChromeProfileMode::Dedicated }, // no-break and em space
        { "Main", ChromeProfileMode::Off },
        { "DEDICATED", ChromeProfileMode::Off },
        { "off", ChromeProfileMode::Off },
        { "", ChromeProfileMode::Off },
        { "main\xFF", ChromeProfileMode::Off },
        { "\xFF" "main", ChromeProfileMode::Off },
        { "main main", ChromeProfileMode::Off },
    };
    for (auto const& [content, mode] : cases) {
        // Each case gets a fresh folder.
        TempDir dir;
        dir.write("chrome-profile.mode", content);
        EXPECT_EQ(read_chrome_profile_mode(dir.path()), mode) << content;
    }
    TempDir none;
    EXPECT_EQ(read_chrome_profile_mode(none.path()), ChromeProfileMode::Off);
    // A folder where the mode file should be reads as Off, like a missing file.
    fs::create_directories(none / "chrome-profile.mode");
    EXPECT_EQ(read_chrome_profile_mode(none.path()), ChromeProfileMode::Off);
    // Read by request threads and the supervisor: a FIFO there must not block them.
    TempDir fifo;
    make_fifo(fifo / "chrome-profile.mode");
    // profile starts as a non-empty path, so a call that never returns is told apart from a call
    // that returns nullopt.
    std::optional<fs::path> profile = fs::path("unset");
    run_or_end_test("reading the mode from a FIFO",
        [&] { profile = chrome_profile_dir(fifo.path(), env_of({ { "HOME", "/home/u" } })); });
    EXPECT_EQ(profile, std::nullopt);

    EXPECT_EQ(chrome_profile_mode_word(ChromeProfileMode::Off), "off");
    EXPECT_EQ(chrome_profile_mode_word(ChromeProfileMode::Dedicated), "dedicated");
    EXPECT_EQ(chrome_profile_mode_word(ChromeProfileMode::Main), "main");
}

TEST(ChromeProfileMode, ProfileFolderOfEachMode)
{
    TempDir dir;
    // Off has no profile folder, even when HOME is set.
    EXPECT_EQ(chrome_profile_dir(dir.path(), env_of({ { "HOME", "/home/u" } })), std::nullopt);
    dir.write("chrome-profile.mode", "dedicated");
    // Dedicated needs no environment: its folder lies next to the mode file.
    EXPECT_EQ(chrome_profile_dir(dir.path(), env_of({})), dir / "chrome-profile");
    dir.write("chrome-profile.mode", "main");
    // Main is Google Chrome's own profile folder on Linux.
    std::pair<std::map<std::string, std::string>, std::optional<fs::path>> const main_cases[] = {
        { { { "HOME", "/home/u" } }, "/home/u/.config/google-chrome" },
        { { { "HOME", "/home/u" }, { "XDG_CONFIG_HOME", "/xdg/conf" } }, "/xdg/conf/google-chrome" },
        { { { "HOME", "/home/u" }, { "XDG_CONFIG_HOME", "" } }, "/home/u/.config/google-chrome" },
        { { { "XDG_CONFIG_HOME", "/xdg/conf" } }, "/xdg/conf/google-chrome" },
        { { { "HOME", "" } }, ".config/google-chrome" },
        { {}, std::nullopt },
        { { { "XDG_CONFIG_HOME", "" } }, std::nullopt },
    };
    for (auto const& [vars, expected] : main_cases)
        EXPECT_EQ(chrome_profile_dir(dir.path(), env_of(vars)), expected) << ::testing::PrintToString(vars);
    // Asking for a folder does not create the dedicated one.
    EXPECT_FALSE(fs::exists(dir / "chrome-profile"));
}

TEST(GoogleChromeLocator, SearchOrderAndWhatCounts)
{
    TempDir dir;
    fs::path first = dir / "first/chrome", second = dir / "second/chrome", third = dir / "third/chrome";
    // These three places are searched before the path under HOME.
    ScopedChromePlaces places({ first, second, third });
    auto home_env = env_of({ { "HOME", (dir / "home").string() } });
    fs::path in_home = dir / "home/Applications/Google Chrome.app/Contents/MacOS/Google Chrome";

    EXPECT_EQ(find_google_chrome(home_env), std::nullopt);
    EXPECT_FALSE(google_chrome_installed(home_env));

    // An empty regular file at the path under HOME is enough.
    dir.write("home/Applications/Google Chrome.app/Contents/MacOS/Google Chrome", "");
    EXPECT_EQ(find_google_chrome(home_env), in_home);
    EXPECT_TRUE(google_chrome_installed(home_env));

    // A folder is passed over; a symbolic link to a regular file counts; order decides.
    fs::create_directories(first);
    // first is a folder and is passed over. second is found ahead of the file under HOME, which
    // shows the places come first.
    dir.write("second/chrome", "");
    EXPECT_EQ(find_google_chrome(home_env), second);
    fs::remove(first);
    fs::create_symlink(second, first);
    EXPECT_EQ(find_google_chrome(home_env), first);
    // A dangling link does not count.
    fs::remove(second);
    // first now points at a missing file, and the file under HOME is gone too.
    fs::remove(in_home);
    EXPECT_EQ(find_google_chrome(home_env), std::nullopt);
    EXPECT_FALSE(google_chrome_installed(home_env));

    // With PROGRAMFILES and LOCALAPPDATA set, the Windows paths come after the places, joined to
    // each variable.
    EXPECT_EQ(google_chrome_candidates(env_of({ { "PROGRAMFILES", "P" }, { "LOCALAPPDATA", "L" } })),
        (std::vector<fs::path> { first, second, third, "P/Google\\Chrome\\Application\\chrome.exe", "L/Google\\Chrome\\Application\\chrome.exe" }));
}

TEST(GoogleChromeLocator, RelayCheckTreatsTheVariablesItsOwnWay)
{
    TempDir dir;
    ScopedChromePlaces places({});
    // The working folder becomes dir, so relative Windows-style names, whose backslashes are plain
    // name characters on Linux, resolve inside it.
    InFolder here(dir.path());
    // An empty PROGRAMFILES(X86) counts for the search (the relative Windows path) but not for
    // the relay's check, which also puts "C:\Program Files" in place of an unset PROGRAMFILES.
    dir.write("Google\\Chrome\\Application\\chrome.exe", "");
    auto empty_x86 = env_of({ { "PROGRAMFILES(X86)", "" } });
    EXPECT_EQ(find_google_chrome(empty_x86), fs::path("Google\\Chrome\\Application\\chrome.exe"));
    EXPECT_FALSE(google_chrome_installed(empty_x86));

    // With PROGRAMFILES unset, the relay's check looks under "C:\Program Files", which here is a
    // relative name, while the search does not.
    dir.write("C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe", "");
    EXPECT_TRUE(google_chrome_installed(env_of({})));
    EXPECT_EQ(find_google_chrome(env_of({})), std::nullopt);

    // HOME counts for the relay only when it is valid UTF-8 and not empty.
    TempDir home;
    home.write("Applications/Google Chrome.app/Contents/MacOS/Google Chrome", "");
    // Removing this file leaves HOME as the only way the check can pass.
    fs::remove(dir / "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe");
    EXPECT_TRUE(google_chrome_installed(env_of({ { "HOME", home.path().string() } })));
    // Appending the byte 0xFF makes HOME invalid UTF-8, so the relay's check ignores it.
    EXPECT_FALSE(google_chrome_installed(env_of({ { "HOME", home.path().string() + "\xFF" } })));
}

} // namespace
} // namespace tolvek::testing
