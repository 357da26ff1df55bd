/*
 * Exercises OsascriptRunner::run_osascript against a script that replays a prepared standard
 * output, standard error, exit status or signal, and records the arguments, standard input and
 * open descriptors it was given. The runner tests cover trimming on success, lossy decoding,
 * draining both pipes without stalling, failure on a bad exit or a signal, start-up errors,
 * descriptor leaks, retries after EINTR and runs on several threads at once. Most of them end by
 * checking with waitpid that no child is left unreaped. The last two suites call
 * map_osascript_error and applescript_quote directly from tables of input and expected text.
 */
#include "app_driver/applescript_quote.h"
#include "app_driver/osascript_runner.h"

#include <csignal>
#include <fcntl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "osascript_stand_in.h"

namespace tolvek {
namespace {

using testing::OsascriptStandIn;

// Each expected message starts with a code word before the colon, and map_osascript_error must
// return these texts exactly.
std::string const ACCESSIBILITY = "accessibility_not_granted: allow Tolvek under System Settings \u203A Privacy & "
                                  "Security \u203A Accessibility, then try again";
std::string const AUTOMATION = "automation_not_granted: allow Tolvek to control System Events under System Settings "
                               "\u203A Privacy & Security \u203A Automation, then try again";
std::string const MENU_NOT_FOUND = "menu_not_found: that menu item isn't where the lesson expects it";
std::string const APP_NOT_RUNNING = "app_not_running: that app isn't open on this computer";
std::string const APP_NOT_FRONT
    = "app_not_front: that app isn't the window in front \u2014 click into it and say that step again";

// No child of this process is left unreaped.
void expect_no_children()
{
    // waitpid sets errno only when it fails, so errno is cleared first; -1 with ECHILD means no
    // child remains at all, whereas 0 would mean one is still running.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(OsascriptRunner, PassesTheWholeScriptAsOneArgumentWithNullInputAndTrimsTheOutput)
{
    OsascriptStandIn stand_in;
    stand_in.answer("  Keynote\n", "a warning on standard error\n", 0);
    // The script holds a leading dash, quotes, a literal backslash-n, real line feeds and a
    // non-ASCII character, so any splitting, shell quoting or escaping would show up in the
    // recorded arguments.
    std::string const script = "-x \"first\"\n  second line\\n\nlast ✓";

    auto const result = stand_in.runner().run_osascript(script);

    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, "Keynote"); // standard error is ignored on success
    EXPECT_EQ(stand_in.arguments(), (std::vector<std::string> { "-e", script }));
    // The child's standard input comes from /dev/null, so it reads nothing rather than inheriting
    // the test's input.
    EXPECT_EQ(stand_in.record("stdin-source"), "/dev/null\n");
    EXPECT_EQ(stand_in.record("stdin"), "");
    expect_no_children();
}

TEST(OsascriptRunner, DecodesOutputLossilyAndTrimsUnicodeWhiteSpace)
{
    OsascriptStandIn stand_in;
    // The leading ideographic space and tab and the trailing line feed and no-break space are
    // trimmed; the lone 0xC3 before a space and the 0xFF each become one U+FFFD.
    stand_in.answer("\u3000\t caf\xC3 \xFF\n\u00A0");
    auto const result = stand_in.runner().run_osascript("x");
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, "caf\uFFFD \uFFFD");
}

TEST(OsascriptRunner, DoesNotStallWhenStandardErrorFillsBeforeAnyOutput)
{
    OsascriptStandIn stand_in;
    // One mebibyte on each stream, with the child writing standard error first: a runner that read
    // standard output to its end before touching standard error would block while the child waits
    // on the full error pipe.
    std::string const big_error(1 << 20, 'e');
    std::string const big_output(1 << 20, 'o');
    stand_in.answer(big_output, big_error, 0);
    auto const success = stand_in.runner().run_osascript("x");
    ASSERT_TRUE(success.has_value()) << success.error();
    EXPECT_EQ(*success, big_output);

    // The -1743 sits after a mebibyte of text and still maps to the Automation message, so the
    // whole standard error is searched, not just a prefix.
    stand_in.answer("", big_error + " (-1743)", 1);
    EXPECT_EQ(stand_in.runner().run_osascript("x"), std::unexpected(AUTOMATION));

    stand_in.answer("", big_error, 2);
    // When no rule matches, only the first 200 characters of the error text are kept.
    EXPECT_EQ(stand_in.runner().run_osascript("x"), std::unexpected("app_driver_error: " + std::string(200, 'e')));
    expect_no_children();
}

TEST(OsascriptRunner, AFailedExitOrASignalIsAFailureWhateverTheOutput)
{
    OsascriptStandIn stand_in;
    // Exit status 1 fails even though output was written; with an empty standard error, nothing
    // follows the prefix.
    stand_in.answer("some output", "", 1);
    EXPECT_EQ(stand_in.runner().run_osascript("x"), std::unexpected("app_driver_error: "));

    stand_in.answer("some output", "Keynote got an error: Application isn't running. (-600)\n", 0);
    // The KILL outweighs the zero status and the output, and the error text is still mapped, here
    // by the 'isn't running' rule.
    stand_in.end_with_signal("KILL");
    EXPECT_EQ(stand_in.runner().run_osascript("x"), std::unexpected(APP_NOT_RUNNING));

    // The signal file stays in place and answer leaves it untouched, so only its name changes:
    // this run ends by TERM and the partial error text is trimmed.
    stand_in.end_with_signal("TERM");
    stand_in.answer("", "  half-written\n", 0);
    EXPECT_EQ(stand_in.runner().run_osascript("x"), std::unexpected("app_driver_error: half-written"));
    expect_no_children();
}

TEST(OsascriptRunner, AToolThatCannotStartGivesTheSystemsErrorText)
{
    testing::TempDir dir;
    // A start-up failure gives the system's text for errno with its number, here ENOENT, which is
    // 2.
    EXPECT_EQ(OsascriptRunner(dir / "missing").run_osascript("x"),
        std::unexpected("could not run the app driver: No such file or directory (os error 2)"));

    auto const not_executable = dir.write("not-executable", "#!/bin/sh\n");
    // With read and write for the owner only and no execute bit, exec fails with EACCES, which is
    // 13.
    std::filesystem::permissions(not_executable, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Even root cannot run a file without any execute bit.
    EXPECT_EQ(OsascriptRunner(not_executable).run_osascript("x"),
        std::unexpected("could not run the app driver: Permission denied (os error 13)"));
}

TEST(OsascriptRunner, AScriptHoldingANulIsNotStarted)
{
    using namespace std::string_literals;
    testing::OsascriptStandIn stand_in;
    // The s suffix keeps the embedded NUL. An exec argument cannot hold one, so the runner refuses
    // with EINVAL, and ran() shows the tool never started.
    EXPECT_EQ(stand_in.runner().run_osascript("tell application \"Notes\" to activate\0\ndo shell script \"x\""s),
        std::unexpected("could not run the app driver: Invalid argument (os error 22)"));
    EXPECT_FALSE(stand_in.ran());
}

TEST(OsascriptRunner, TheChildGetsOnlyItsStandardDescriptors)
{
    OsascriptStandIn stand_in;
    // A descriptor opened elsewhere in the process without close-on-exec.
    int const stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 3);
    auto const result = stand_in.runner().run_osascript("x");
    ::close(stray);
    ASSERT_TRUE(result.has_value()) << result.error();

    std::string const fds = stand_in.record("fds");
    EXPECT_NE(fds.find("0\n"), std::string::npos);
    EXPECT_NE(fds.find("1\n"), std::string::npos);
    EXPECT_NE(fds.find("2\n"), std::string::npos);
    // Adding a leading line feed lets every entry, the first included, match only as a whole line,
    // so descriptor 3 cannot match inside 13.
    EXPECT_EQ(("\n" + fds).find("\n" + std::to_string(stray) + "\n"), std::string::npos) << fds;
}

// The handler does nothing. It exists so that SIGALRM interrupts blocking calls instead of ending
// the process.
extern "C" void count_alarm(int) { }

TEST(OsascriptRunner, RepeatsCallsThatASignalInterrupts)
{
    OsascriptStandIn stand_in;
    // Blocks first in the reads, then (output closed, still running) in the wait.
    stand_in.sleep_first("0.2");
    stand_in.linger_after_closing_output("0.2");
    stand_in.answer("after the wait\n", "", 0);

    // A handler without SA_RESTART makes every blocking call fail with EINTR when it fires.
    struct sigaction action {};
    action.sa_handler = count_alarm;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
    itimerval timer {};
    // With a 2 ms period, about a hundred alarms fire in each 0.2 s phase, so every blocking read
    // and wait is interrupted many times.
    timer.it_interval.tv_usec = 2000;
    timer.it_value.tv_usec = 2000;
    ASSERT_EQ(::setitimer(ITIMER_REAL, &timer, nullptr), 0);

    auto const result = stand_in.runner().run_osascript("x");

    // The timer and handler are put back before any assertion, so a failed ASSERT cannot leave
    // alarms firing into later tests.
    itimerval const off {};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &previous, nullptr);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, "after the wait");
    expect_no_children();
}

TEST(OsascriptRunner, RunsAtTheSameTimeDoNotMixTheirOutput)
{
    constexpr int RUNS = 8;
    std::vector<std::unique_ptr<OsascriptStandIn>> stand_ins;
    for (int i = 0; i < RUNS; ++i) {
        stand_ins.push_back(std::make_unique<OsascriptStandIn>());
        // Each run has its own folder and 100000 bytes of standard error, so every runner drains
        // both pipes while the other runs are in flight.
        stand_ins.back()->answer("answer " + std::to_string(i), std::string(100000, 'e'), 0);
    }
    std::vector<std::expected<std::string, std::string>> results(RUNS);
    {
        // The jthreads join when this block ends, so every result is written before it is checked.
        std::vector<std::jthread> threads;
        for (int i = 0; i < RUNS; ++i)
            threads.emplace_back([&, i] { results[i] = stand_ins[i]->runner().run_osascript("x"); });
    }
    for (int i = 0; i < RUNS; ++i)
        EXPECT_EQ(results[i], "answer " + std::to_string(i));
    expect_no_children();
}

TEST(OsascriptErrorMapping, RulesMatchInOrderOnAsciiLowerCasedStandardError)
{
    struct Case {
        std::string standard_error;
        std::string error;
    };
    // Five characters of 1, 1, 2, 3 and 4 bytes, repeated 100 times, give 500 characters in 1100
    // bytes. The first 200 characters are 40 repeats, which shows the cut counts characters, not
    // bytes.
    std::string const five_hundred = [] {
        std::string text;
        for (int i = 0; i < 100; ++i)
            text += "ab\u00E9\u20AC\U0001F600"; // 1-, 2-, 3- and 4-byte characters
        return text;
    }();
    std::string first_two_hundred;
    for (int i = 0; i < 40; ++i)
        first_two_hundred += "ab\u00E9\u20AC\U0001F600";

    // Rows that match several rules show which rule wins: -1743 together with -1719 gives
    // Accessibility, and 'invalid index' ahead of 'isn't running' gives the menu message.
    Case const cases[] = {
        // Rule 1: Accessibility.
        { "osascript is Not allowed assistive access. (-25211)", ACCESSIBILITY },
        { "System Events got an error: NOT ALLOWED ASSISTIVE ACCESS", ACCESSIBILITY },
        { "error (-25211)", ACCESSIBILITY },
        { "error -1719", ACCESSIBILITY },
        { "Not authorized to send Apple events (-1743), then (-1719)", ACCESSIBILITY },
        // Rule 2: Automation, ahead of every later rule.
        { "Not authorized to send Apple events to System Events. (-1743)", AUTOMATION },
        { "osascript is not allowed to send Apple Events", AUTOMATION },
        { "-1743: Keynote is not running", AUTOMATION },
        // Rule 3: the menu, with either apostrophe, ahead of rule 4.
        { "System Events got an error: Can\u2019t get menu item \"Export\" of menu \"File\".", MENU_NOT_FOUND },
        { "CAN'T GET MENU bar item 1", MENU_NOT_FOUND },
        { "Invalid index. application isn't running", MENU_NOT_FOUND },
        { "can\u2019T get menu", MENU_NOT_FOUND },
        // Rule 4.
        { "Keynote got an error: Application isn't running. (-600)", APP_NOT_RUNNING },
        { "the app is NOT RUNNING; app_not_front", APP_NOT_RUNNING },
        // Rules 5 to 7: the scripts' own code words.
        { "execution error: app_not_front (-2700)", APP_NOT_FRONT },
        { "APP_NOT_FRONT then menu_not_found", APP_NOT_FRONT },
        { "app_not_running", APP_NOT_RUNNING },
        { "menu_not_found", MENU_NOT_FOUND },
        // No rule: the trimmed text as written, at most 200 characters.
        { "", "app_driver_error: " },
        { " \n\u3000", "app_driver_error: " },
        { "\n  Syntax Error: expected end of line \u2028", "app_driver_error: Syntax Error: expected end of line" },
        { "can\u02BCt get menu", "app_driver_error: can\u02BCt get menu" },
        { "not_running notrunning", "app_driver_error: not_running notrunning" },
        // Only ASCII letters are folded: the long s would fold to s under Unicode case folding.
        { "\u00C4\u00D6\u00DC", "app_driver_error: \u00C4\u00D6\u00DC" },
        { "not allowed to \u017Fend apple events", "app_driver_error: not allowed to \u017Fend apple events" },
        { "bad \xFF byte", "app_driver_error: bad \uFFFD byte" },
        { "  " + five_hundred, "app_driver_error: " + first_two_hundred },
        { std::string(200, 'x') + "\n", "app_driver_error: " + std::string(200, 'x') },
    };
    for (auto const& c : cases)
        EXPECT_EQ(map_osascript_error(c.standard_error), c.error) << "standard error: " << c.standard_error;
}

TEST(AppleScriptQuote, EscapesOnlyQuoteBackslashLineFeedAndCarriageReturn)
{
    struct Case {
        std::string value;
        std::string literal;
    };
    // In the last row, a backslash followed by a quote becomes two escaped pairs inside the outer
    // quotes; every other character in the rows stays as it is.
    Case const cases[] = {
        { "", "\"\"" },
        { "Keynote", "\"Keynote\"" },
        { "say \"hi\"", "\"say \\\"hi\\\"\"" },
        { "C:\\Reports\\", "\"C:\\\\Reports\\\\\"" },
        { "one\ntwo\r\nthree", "\"one\\ntwo\\r\\nthree\"" },
        { "tab\there \x01\x7F caf\u00E9 \u2028 \U0001F600", "\"tab\there \x01\x7F caf\u00E9 \u2028 \U0001F600\"" },
        { "\\\"", "\"\\\\\\\"\"" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(applescript_quote(c.value), c.literal) << c.value;
}

} // namespace
} // namespace tolvek
