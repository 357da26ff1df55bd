// The TOLVEK_UPDATER_PUBKEY build setting through a real configure step: every form a maker holds
// (the key line minisign prints, the .pub file, base64 of it, wrapped or not) compiles in the same
// key, and anything else stops the configure step with the accepted forms before build.ninja is
// written.

#include "support/base64.h"
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <sys/wait.h>

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using tolvek::testing::read_whole_file;
using tolvek::testing::TempDir;

fs::path const SOURCE_DIR = fs::path(TOLVEK_FIXTURES_DIR) / ".." / "..";

std::string quoted(std::string const& text)
{
    return "'" + std::regex_replace(text, std::regex("'"), "'\\''") + "'";
}

std::string quoted(fs::path const& path) { return quoted(path.string()); }

struct Outcome {
    int status;
    std::string output;
};

// Runs `command` with sh in `folder`, output and errors together.
Outcome run_in(fs::path const& folder, std::string const& command, fs::path const& log)
{
    int const raw = std::system(fmt::format("cd {} && {} >{} 2>&1", quoted(folder), command, quoted(log)).c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, fs::exists(log) ? read_whole_file(log) : ""};
}

std::string collapse_spaces(std::string const& text) { return std::regex_replace(text, std::regex("\\s+"), " "); }

std::string const ACCEPTED = "TOLVEK_UPDATER_PUBKEY takes the key line minisign prints (RW..., 56 characters), the path "
                             "of a minisign public-key file (.pub), or base64 of that file (wrapped or not)";

// A minisign key pair made by minisign, and build folders configured from the real source tree
// (without the tests and the window, which the key does not reach).
class UpdaterKeySetting : public ::testing::Test {
protected:
    void SetUp() override { make_key_pair(); }

    void make_key_pair() const
    {
        auto const made = run_in(m_dir.path(), "minisign -G -W -f -p key.pub -s key.sec", m_dir / "minisign.log");
        ASSERT_EQ(made.status, 0) << made.output;
    }

    // The key as the program must carry it: base64 of the .pub file, on one line.
    std::string expected_key() const { return base64_encode(read_whole_file(m_dir / "key.pub")); }
    std::string key_line() const
    {
        auto const text = read_whole_file(m_dir / "key.pub");
        auto const start = text.find('\n') + 1;
        return text.substr(start, text.find('\n', start) - start);
    }

    // `setting` is shell text, so that a test can give the key the way a maker types it.
    Outcome configure(std::string const& build, std::optional<std::string> const& setting, fs::path const& from) const
    {
        auto command = fmt::format("cmake -S {} -B {} -G Ninja -DTOLVEK_BUILD_TESTS=OFF -DTOLVEK_BUILD_GUI=OFF",
            quoted(SOURCE_DIR), quoted(m_dir / build));
        if (setting)
            command += " -DTOLVEK_UPDATER_PUBKEY=" + *setting;
        return run_in(from, command, m_dir / "configure.log");
    }

    // Runs the build step that writes the configuration header and returns the compiled-in key.
    std::string compiled_key(std::string const& build) const
    {
        auto const built = run_in(m_dir.path(),
            fmt::format("cmake --build {} --target tolvek_config_generate", quoted(m_dir / build)), m_dir / "build.log");
        EXPECT_EQ(built.status, 0) << built.output;
        auto const header = read_whole_file(m_dir / build / "config/include/config/app_config_data.h");
        std::smatch m;
        if (!std::regex_search(header, m, std::regex("UPDATER_PUBKEY = \"([^\"]*)\";")))
            return "(no key in the header)";
        return m[1].str();
    }

    TempDir m_dir;
};

TEST_F(UpdaterKeySetting, EveryFormCompilesInTheSameKey)
{
    auto const expected = expected_key();
    ASSERT_EQ(expected.size(), 152u);
    struct Form {
        char const* what;
        std::string setting;
    };
    Form const forms[] = {
        {"the key line minisign prints", quoted(key_line())},
        {"base64 of the file on one line", "\"$(base64 -w0 key.pub)\""},
        {"base64 of the file wrapped at 76 columns", "\"$(base64 key.pub)\""},
        {"the path of the file", "key.pub"},
    };
    for (auto const& form : forms) {
        // The same build folder throughout: a changed setting must take effect in it.
        auto const configured = configure("build", form.setting, m_dir.path());
        ASSERT_EQ(configured.status, 0) << form.what << ":\n" << configured.output;
        EXPECT_EQ(configured.output.find("Warning"), std::string::npos) << form.what << ":\n" << configured.output;
        EXPECT_EQ(compiled_key("build"), expected) << form.what;
        // A later configure step reads the setting back from the cache, and the build's own re-runs
        // start in the build folder: the key must survive both.
        auto const again = configure("build", std::nullopt, "/");
        ASSERT_EQ(again.status, 0) << form.what << ", configured again:\n" << again.output;
        EXPECT_EQ(compiled_key("build"), expected) << form.what << ", configured again";
    }

    // The build follows a key file that changes.
    make_key_pair();
    ASSERT_NE(expected_key(), expected);
    EXPECT_EQ(compiled_key("build"), expected_key());

    // No setting: the key in config/updater.pub.
    ASSERT_EQ(configure("build", "''", m_dir.path()).status, 0);
    EXPECT_EQ(compiled_key("build"), base64_encode(read_whole_file(SOURCE_DIR / "config" / "updater.pub")));
}

// A key id below 2^60: minisign writes it in hex without leading zeros, and so must the comment
// made for a bare key line (a random key has such an id once in sixteen times).
TEST(UpdaterKeyLine, TheCommentNamesTheKeyIdAsMinisignWritesIt)
{
    TempDir dir;
    std::string const line = "RWQ0jZvkFhMeD89uZJYxHfGsvnSIPg0v+kznW2oGPGGqD29ZhPEovxMk";
    std::string const file = "untrusted comment: minisign public key F1E1316E49B8D34\n" + line + "\n";
    auto const made = run_in(dir.path(),
        fmt::format("python3 {} {}", quoted(SOURCE_DIR / "config" / "updater_key.py"), line), dir / "key.log");
    ASSERT_EQ(made.status, 0) << made.output;
    EXPECT_EQ(made.output.substr(0, made.output.find('\n')), base64_encode(file));
}

TEST_F(UpdaterKeySetting, AnythingElseStopsTheConfigureStep)
{
    struct Case {
        char const* what;
        std::string setting;
        char const* reason;
    };
    Case const cases[] = {
        // Key lines hold slashes; a cut one is still no path.
        {"a cut key line", "RWRntoQ9jQjlrL/+h1tkzcEXcicLosdsDD6kPoNVWW7aLBI4Gh", "neither a file, nor a minisign key line, nor base64"},
        {"the secret key file", "key.sec", "not an Ed25519 minisign key"},
        {"base64 of the secret key file", "\"$(base64 key.sec)\"", "not of a minisign public-key file"},
        {"a missing file", "missing/key.pub", "there is no file missing/key.pub"},
        {"base64 of something else", "\"$(echo hello | base64)\"", "not of a minisign public-key file"},
        {"the file's text", "\"$(cat key.pub)\"", "neither a file, nor a minisign key line, nor base64"},
    };
    for (auto const& c : cases) {
        auto const run = configure("refused", c.setting, m_dir.path());
        EXPECT_NE(run.status, 0) << c.what;
        auto const output = collapse_spaces(run.output);
        EXPECT_NE(output.find(c.reason), std::string::npos) << c.what << ":\n" << run.output;
        EXPECT_NE(output.find(ACCEPTED), std::string::npos) << c.what << ":\n" << run.output;
        EXPECT_FALSE(fs::exists(m_dir / "refused" / "build.ninja")) << c.what;
    }
}

} // namespace
} // namespace tolvek
