/*
 * Provides the bridge operations for the Chrome profile the worker uses: reporting the recorded
 * mode and whether the profile looks in use, recording a new mode once the user allows it, and
 * opening Chrome on that profile to sign in. The mode is a word in a file in the worker data
 * folder. read_chrome_profile_mode reads that file back, and switching off deletes it. The default
 * sign-in page is fixed at build time through TOLVEK_SIGN_IN_DEFAULT_PAGE.
 */
#include "local_bridge/chrome_profile_ops.h"

#include "bridge_core/args.h"
#include "bridge_core/prompts.h"
#include "local_worker/chrome_profile.h"
#include "local_worker/worker_shared.h"
#include "platform/process.h"
#include "support/os_error.h"
#include "support/private_folder.h"
#include "support/regular_file.h"
#include "support/text.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#ifndef TOLVEK_SIGN_IN_DEFAULT_PAGE
#error "TOLVEK_SIGN_IN_DEFAULT_PAGE must be defined by the build"
#endif

namespace tolvek {

namespace fs = std::filesystem;

namespace {

// Any one of these present in the profile folder counts as locked out.
constexpr std::string_view LOCK_ENTRIES[] = { "SingletonLock", "SingletonSocket", "SingletonCookie" };

std::string_view choose_message(ChromeProfileMode mode)
{
    if (mode == ChromeProfileMode::Main)
        return "Tolvek wants to use your Chrome profile on this computer.";
    return "Tolvek wants a Chrome profile of its own on this computer.";
}

// Only into a regular file of its own: a link there is not followed, a FIFO there does not block.
// Owner-only, like everything in the worker data folder.
std::expected<void, std::string> write_mode_file(fs::path const& file, std::string_view word)
{
    // O_TRUNC replaces an earlier word, and O_NOFOLLOW refuses a symbolic link at the file's name.
    auto opened = open_regular_file(file, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    if (!opened)
        return std::unexpected(opened.error());
    if (auto written = write_whole(opened->get(), word); !written)
        return written;
    // The descriptor is released from its owner so it is closed once; EINTR from close is not
    // treated as a failure.
    if (::close(opened->release()) != 0 && errno != EINTR)
        return std::unexpected(os_error_text(errno));
    return {};
}

nlohmann::json choose_reply(std::string_view word, bool allowed)
{
    return nlohmann::json { { "mode", word }, { "allowed", allowed } };
}

} // namespace

std::string_view sign_in_default_page()
{
    return TOLVEK_SIGN_IN_DEFAULT_PAGE;
}

OpResult own_profile_status(ShellRef const& shell, SharedBridge&, Args const&)
{
    // Without a data folder of this user's own, no choice can be recorded and none is read.
    auto data_folder = worker_data_dir(*shell);
    if (!data_folder)
        return nlohmann::json { { "mode", chrome_profile_mode_word(ChromeProfileMode::Off) }, { "lockedOut", false } };
    fs::path const& data_dir = *data_folder;
    ChromeProfileMode mode = read_chrome_profile_mode(data_dir);
    bool locked_out = false;
    // When the mode gives no profile folder, lockedOut stays false.
    if (auto profile = chrome_profile_dir(data_dir)) {
        for (auto entry : LOCK_ENTRIES) {
            struct stat st {};
            if (::stat((*profile / entry).c_str(), &st) == 0) {
                locked_out = true;
                break;
            }
        }
    }
    return nlohmann::json { { "mode", chrome_profile_mode_word(mode) }, { "lockedOut", locked_out } };
}

OpResult own_profile_choose(ShellRef const& shell, SharedBridge&, Args const& args)
{
    auto data_folder = worker_data_dir(*shell);
    auto mode_arg = required_str_arg(args, "mode");
    args.let_go();
    if (!mode_arg)
        return std::unexpected(mode_arg.error());
    ChromeProfileMode requested = parse_chrome_profile_mode(*mode_arg);
    if (!data_folder) {
        // Off needs nothing recorded, so it succeeds without a data folder; any other mode fails
        // with the folder's error.
        if (requested == ChromeProfileMode::Off)
            return choose_reply(chrome_profile_mode_word(requested), true);
        return std::unexpected(not_recorded_error(data_folder.error()));
    }
    fs::path const& data_dir = *data_folder;
    ChromeProfileMode current = read_chrome_profile_mode(data_dir);
    // Choosing the mode already recorded succeeds with no prompt and no write.
    if (requested == current)
        return choose_reply(chrome_profile_mode_word(current), true);

    fs::path file = data_dir / CHROME_PROFILE_MODE_FILE;
    if (requested != ChromeProfileMode::Off) {
        auto window = main_window(*shell);
        // Turning a mode on needs the focused main window; turning it off does not.
        if (!window || !main_window_focused(*window))
            return std::unexpected(std::string("bring Tolvek to the front to allow this"));
        if (!ask_user(*shell, choose_message(requested), "Allow", "Cancel"))
            return choose_reply("off", false);
        (void)make_owner_only_folder(data_dir); // a failure shows when the file is written
        std::string_view word = chrome_profile_mode_word(requested);
        if (auto written = write_mode_file(file, word); !written)
            return std::unexpected(not_recorded_error(written.error()));
        return choose_reply(word, true);
    }

    // A missing file already means off, so ENOENT is not a failure.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(fmt::format("could not switch that off: {}", os_error_text(errno)));
    // The mode is read back to confirm it now reads as off.
    if (read_chrome_profile_mode(data_dir) != ChromeProfileMode::Off)
        return std::unexpected(std::string("could not switch that off"));
    return choose_reply("off", true);
}

OpResult own_profile_sign_in(ShellRef const& shell, SharedBridge&, Args const& args)
{
    auto data_folder = worker_data_dir(*shell);
    // A missing data folder and a mode with no profile folder both give "pick a profile first".
    auto profile = data_folder ? chrome_profile_dir(*data_folder) : std::nullopt;
    if (!profile)
        return std::unexpected(std::string("pick a profile first"));
    // The dedicated profile is the app's own; Chrome's own profile (mode main) is left as it is.
    std::error_code ignored;
    if (profile->parent_path() == *data_folder)
        (void)make_owner_only_folder(*profile);
    else
        fs::create_directories(*profile, ignored);

    auto chrome = find_google_chrome();
    if (!chrome)
        return std::unexpected(std::string("I can't find Google Chrome on this computer"));

    // A url argument replaces the default page and is passed on as given.
    std::string page = optional_str_arg(args, "url").value_or(std::string(sign_in_default_page()));

    SpawnRequest request;
    request.program = *chrome;
    // "--" ends Chrome's switches: whatever the page is, even "-x" or "--flag", it is opened as a
    // page and never read as a switch.
    request.args = { "--user-data-dir=" + to_valid_utf8(profile->string()), "--", page };
    request.stdin_spec = StdioSpec::inherit();
    request.stdout_spec = StdioSpec::inherit();
    request.stderr_spec = StdioSpec::inherit();
    // The reply reports only that Chrome was started, not that the page loaded.
    if (auto started = spawn_detached(request); !started)
        return std::unexpected(fmt::format("Chrome did not open: {}", os_error_text(started.error())));
    return nlohmann::json { { "opened", true } };
}

} // namespace tolvek
