// The build step that compiles the configuration in: it must refuse malformed inputs so that a
// broken key, address or icon stops the build instead of shipping.

#include "support/base64.h"
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <optional>
#include <sys/wait.h>

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using tolvek::testing::read_whole_file;
using tolvek::testing::TempDir;

// The same source root as the compiled-config tests: two levels above the fixtures folder.
fs::path const SOURCE_DIR = fs::path(TOLVEK_FIXTURES_DIR) / ".." / "..";

// status is the exit code, or -1 when the generator did not exit normally. error is its captured
// standard error, and header is the generated file, left empty when none was written.
struct Run {
    int status;
    std::string error;
    std::string header;
};

// A copy of the real inputs in a temporary folder, changed by the test, then run through the
// generator.
class Generator {
public:
    // Copies only the three inputs the generator reads. Each Generator owns its own TempDir, so
    // edits never leak between cases.
    Generator()
    {
        fs::create_directories(m_dir / "config" / "capabilities");
        fs::create_directories(m_dir / "icons");
        fs::copy_file(SOURCE_DIR / "config" / "app.json", m_dir / "config" / "app.json");
        fs::copy_file(SOURCE_DIR / "config" / "capabilities" / "main-capability.json",
            m_dir / "config" / "capabilities" / "main-capability.json");
        fs::copy_file(SOURCE_DIR / "icons" / "32x32.png", m_dir / "icons" / "32x32.png");
    }

    fs::path path(std::string const& relative) const { return m_dir / relative; }

    // Replaces only the first occurrence. If the text is absent, the ASSERT fails the test and
    // returns from this helper without writing.
    void replace_in(std::string const& relative, std::string const& from, std::string const& to) const
    {
        auto text = read_whole_file(path(relative));
        auto const pos = text.find(from);
        ASSERT_NE(pos, std::string::npos) << from;
        text.replace(pos, from.size(), to);
        m_dir.write(relative, text);
    }

    // `pubkey` is the compiled-in form of the key; none given means the project's own key.
    Run run(std::string const& host = "app.example.com", std::optional<std::string> const& pubkey = std::nullopt,
        std::string const& version = "") const
    {
        // Runs gen_config.py under python3 through the shell, with each path and value in single
        // quotes and standard error redirected to a file to read back afterwards.
        auto const command = fmt::format(
            "python3 '{}' --app '{}' --capabilities-dir '{}' --icons-dir '{}' "
            "'--set=TOLVEK_APP_HOST={}' --set=TOLVEK_BUNDLE_ID=com.example.app "
            "--set=TOLVEK_UPDATER_ENDPOINT=https://updates.example.com/app/latest.json "
            "'--set=TOLVEK_UPDATER_PUBKEY={}' '--set=TOLVEK_VERSION={}' --output '{}' 2>'{}'",
            (SOURCE_DIR / "config" / "gen_config.py").string(), path("config/app.json").string(),
            path("config/capabilities").string(), path("icons").string(), host, pubkey.value_or(project_key()),
            version, path("out/config.h").string(), path("stderr.txt").string());
        // std::system returns a wait status; WIFEXITED and WEXITSTATUS extract the exit code, and
        // a run ended by a signal becomes -1.
        int const raw = std::system(command.c_str());
        Run result {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_whole_file(path("stderr.txt")), ""};
        // The header is read only if it exists, so a refused run can be checked for having left no
        // output.
        if (fs::exists(path("out/config.h")))
            result.header = read_whole_file(path("out/config.h"));
        return result;
    }

    // The whole updater.pub file in base64, the form the configure step passes to the generator.
    static std::string project_key() { return base64_encode(read_whole_file(SOURCE_DIR / "config" / "updater.pub")); }

private:
    TempDir m_dir;
};

// base64 of a minisign-style key file: a comment line, then base64 of "Ed" + `key_bytes` bytes.
std::string key_file_base64(std::string const& comment, std::size_t key_bytes)
{
    // "Ed" followed by key_bytes filler bytes valued i*7+1. With 40 bytes this gives the same
    // 42-byte layout the compiled-config test checks.
    std::string key = "Ed";
    for (std::size_t i = 0; i < key_bytes; ++i)
        key.push_back(static_cast<char>(i * 7 + 1));
    return base64_encode(comment + "\n" + base64_encode(key) + "\n");
}

TEST(ConfigGenerator, WritesTheSettingsIntoTheHeader)
{
    Generator gen;
    auto const run = gen.run();
    ASSERT_EQ(run.status, 0) << run.error;
    EXPECT_NE(run.header.find("APP_HOST = \"app.example.com\""), std::string::npos);
    EXPECT_NE(run.header.find("\"https://app.example.com/*\""), std::string::npos);
    EXPECT_NE(run.header.find("BUNDLE_IDENTIFIER = \"com.example.app\""), std::string::npos);
    EXPECT_NE(run.header.find("UPDATER_PUBKEY = \"" + Generator::project_key() + "\""), std::string::npos);

    auto const other_key = key_file_base64("untrusted comment: minisign public key 0807060504030201", 40);
    // A different well-formed key is accepted and written verbatim, so the generator does not
    // insist on the project's own key.
    auto const with_other_key = gen.run("app.example.com", other_key);
    ASSERT_EQ(with_other_key.status, 0) << with_other_key.error;
    EXPECT_NE(with_other_key.header.find("UPDATER_PUBKEY = \"" + other_key + "\""), std::string::npos);
}

TEST(ConfigGenerator, AVersionSettingStampsTheBuildWithAnotherVersion)
{
    Generator gen;
    // With no version setting, the header carries app.json's "0.1.7".
    EXPECT_NE(gen.run().header.find("VERSION = \"0.1.7\""), std::string::npos);
    auto const stamped = gen.run("app.example.com", std::nullopt, "0.1.8-rc.1+e2e");
    ASSERT_EQ(stamped.status, 0) << stamped.error;
    EXPECT_NE(stamped.header.find("VERSION = \"0.1.8-rc.1+e2e\""), std::string::npos);
    // Rejected: a leading "v", only two parts, a trailing space, and a double quote that would end
    // the header's string literal. Each runs in a fresh Generator.
    for (auto const* bad : { "v0.1.8", "0.1", "0.1.8 ", "0.1.8\"; evil" }) {
        auto const refused = Generator().run("app.example.com", std::nullopt, bad);
        EXPECT_NE(refused.status, 0) << bad;
        EXPECT_NE(refused.error.find("TOLVEK_VERSION is not a semantic version"), std::string::npos) << bad;
    }
}

TEST(ConfigGenerator, RefusesMalformedInputs)
{
    struct Case {
        char const* what;
        std::function<void(Generator&)> change;
        std::string host;
        char const* message;
    };
    std::string const good_host = "app.example.com";
    // Each case gives an edit, the host to pass, and a fragment the generator's standard error
    // must contain.
    Case const cases[] = {
        {"unknown placeholder", [](Generator& g) { g.replace_in("config/app.json", "@TOLVEK_BUNDLE_ID@", "@TOLVEK_NOPE@"); },
            good_host, "no build setting for placeholder @TOLVEK_NOPE@"},
        {"plain http endpoint", [](Generator& g) { g.replace_in("config/app.json", "@TOLVEK_UPDATER_ENDPOINT@", "http://u.example.com/latest.json"); },
            good_host, "updater endpoint"},
        {"endpoint not a manifest", [](Generator& g) { g.replace_in("config/app.json", "@TOLVEK_UPDATER_ENDPOINT@", "https://u.example.com/"); },
            good_host, "updater endpoint"},
        {"icon of another size", [](Generator& g) {
             fs::copy_file(SOURCE_DIR / "icons" / "128x128.png", g.path("icons/32x32.png"), fs::copy_options::overwrite_existing);
         }, good_host, "must be 32x32"},
        {"icon not a PNG", [](Generator& g) { g.replace_in("icons/32x32.png", "PNG", "GIF"); }, good_host, "not a PNG"},
        {"host with a path", [](Generator&) {}, "app.example.com/evil", "plain host name"},
        {"missing capability", [](Generator& g) { g.replace_in("config/app.json", "[\"main-capability\"]", "[\"other\"]"); },
            good_host, "other.json"},
        {"duplicate key", [](Generator& g) { g.replace_in("config/app.json", "\"version\": \"0.1.7\",", "\"version\": \"0.1.7\", \"version\": \"0.1.8\","); },
            good_host, "duplicate key"},
    };
    for (auto const& c : cases) {
        Generator gen;
        c.change(gen);
        auto const run = gen.run(c.host);
        EXPECT_NE(run.status, 0) << c.what;
        EXPECT_NE(run.error.find(c.message), std::string::npos) << c.what << ": " << run.error;
        // A refusal must leave no header behind, not even a partial one.
        EXPECT_TRUE(run.header.empty()) << c.what;
    }

    // The configure step hands the key over in its compiled-in form; the generator still refuses
    // any other.
    struct KeyCase {
        char const* what;
        std::string key;
        char const* message;
    };
    // Each key case runs with otherwise untouched inputs, so the key alone causes the refusal.
    KeyCase const key_cases[] = {
        {"no key", "", "no updater public key"},
        {"secret key as public key", key_file_base64("untrusted comment: minisign encrypted secret key", 156),
            "not an Ed25519 minisign key"},
        {"key not base64", "not base64!", "not base64"},
        {"one-line key file", base64_encode("RWQBAgMEBQYHCA==\n"), "two-line"},
        {"the bare key line", "RWRTMu+ot8N5d/o1FwVybbMQ6e5E8v40oXqeqNlPiGAJ49HmIxKc+L2k", "not base64 of a text file"},
    };
    for (auto const& c : key_cases) {
        auto const run = Generator().run(good_host, c.key);
        EXPECT_NE(run.status, 0) << c.what;
        EXPECT_NE(run.error.find(c.message), std::string::npos) << c.what << ": " << run.error;
        EXPECT_TRUE(run.header.empty()) << c.what;
    }
}

} // namespace
} // namespace tolvek
