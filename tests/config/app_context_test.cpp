/*
 * Checks the AppContext built from the compiled-in configuration: package fields, the default
 * window icon, web assets, deep-link schemes, and how the main capability grant matches URLs and
 * window labels. One context is built lazily and shared by every test. The remaining tests apply a
 * single edit to compiled_app_config. They expect build_app_context_from to return an error naming
 * the edited part, and build_app_context_or_exit to end the process with code 101.
 */
#include "main/app_context.h"

#include <gtest/gtest.h>

namespace tolvek {
namespace {

AppContext const& context()
{
    // A function-local static is built once, on the first call, and reused by every later test.
    static AppContext const built = [] {
        auto c = build_app_context();
        if (!c)
            ADD_FAILURE() << c.error();
        // On failure the error is reported once and a default AppContext is returned, so later
        // tests fail on wrong values instead of dereferencing an empty result.
        return c ? std::move(*c) : AppContext {};
    }();
    return built;
}

TEST(AppContext, PackageInformation)
{
    auto const& package = context().package;
    EXPECT_EQ(package.name, "Tolvek");
    EXPECT_EQ(package.version, *parse_semver("0.1.7"));
    EXPECT_EQ(package.version.major, "0");
    // The version parts are held and compared as strings, not numbers.
    EXPECT_EQ(package.version.minor, "1");
    EXPECT_EQ(package.version.patch, "7");
    EXPECT_EQ(package.authors, "Tolvek");
    EXPECT_EQ(package.description, "Tolvek desktop shell");
    EXPECT_EQ(package.package_name, "tolvek-desktop");
    // A release of the same version is not newer; the same version with build metadata is.
    EXPECT_FALSE(*parse_semver("0.1.7") > package.version);
    EXPECT_TRUE(*parse_semver("0.1.7+1") > package.version);
}

TEST(AppContext, IconAssetsAndScripts)
{
    auto const& c = context();
    EXPECT_EQ(c.default_window_icon.width, 32u);
    EXPECT_EQ(c.default_window_icon.height, 32u);
    // 32 by 32 pixels at 4 RGBA bytes each gives 32 * 32 * 4 = 4096.
    EXPECT_EQ(c.default_window_icon.rgba.size(), 4096u);
    EXPECT_TRUE(c.web_assets.empty());
    // No web assets are compiled in, so lookups for "/" and "/index.html" both give nullptr.
    EXPECT_EQ(c.find_web_asset("/"), nullptr);
    EXPECT_EQ(c.find_web_asset("/index.html"), nullptr);
    EXPECT_EQ(c.config.deep_link_schemes, std::vector<std::string> {"tolvek"});
}

TEST(AppContext, MainGrantAllowsOnlyTheAppHostInTheMainWindow)
{
    auto const& grant = context().main_grant;
    std::string const host = context().config.app_host;
    EXPECT_EQ(grant.identifier(), "main-capability");
    EXPECT_TRUE(grant.grants(PageFunction::emit_event));
    EXPECT_TRUE(grant.grants(PageFunction::listen_event));

    // Accepted: the https scheme in any case, the exact host, port 443 stated or implied, any
    // path, query or fragment, and user info. Refused: another port, plain http, a subdomain, the
    // host used as a prefix of a longer name, the host only in the path, and other schemes.
    struct Case {
        std::string address;
        bool allowed;
    } const cases[] = {
        {"https://" + host + "/salonview?client=desktop", true},
        {"https://" + host + "/", true},
        {"https://" + host, true},
        {"https://" + host + "/a/b?x=1#frag", true},
        {"https://" + host + ":443/deep", true},
        {"https://user:pw@" + host + "/", true},
        {"HTTPS://" + host + "/", true},
        {"https://" + host + ":8443/", false},
        {"http://" + host + "/", false},
        {"https://sub." + host + "/", false},
        {"https://" + host + ".evil.example/", false},
        {"https://evil.example/" + host, false},
        {"http://localhost:5173/", false},
        {"http://127.0.0.1/", false},
        {"tolvek://chat/abc", false},
    };
    for (auto const& c : cases) {
        auto const url = parse_url(c.address);
        ASSERT_TRUE(url) << c.address;
        for (auto const function : {PageFunction::emit_event, PageFunction::listen_event})
            EXPECT_EQ(grant.allows_remote_page(function, "main", *url), c.allowed) << c.address;
        // Even an accepted URL is refused for any window label other than "main".
        EXPECT_FALSE(grant.allows_remote_page(PageFunction::emit_event, "other", *url)) << c.address;
    }
    EXPECT_TRUE(grant.allows_local_page(PageFunction::emit_event, "main"));
    EXPECT_TRUE(grant.allows_local_page(PageFunction::listen_event, "main"));
    EXPECT_FALSE(grant.allows_local_page(PageFunction::emit_event, "main2"));
    // Local pages get the same window check; "main2" and the empty label are both refused.
    EXPECT_FALSE(grant.allows_local_page(PageFunction::emit_event, ""));
}

// Starts from the real compiled config and applies one change, so each broken case differs from a
// valid config only by that edit.
RawAppConfig broken(void (*change)(RawAppConfig&))
{
    RawAppConfig raw = compiled_app_config();
    change(raw);
    return raw;
}

TEST(AppContext, BrokenBuildInvariantsAreErrors)
{
    struct Case {
        char const* what;
        void (*change)(RawAppConfig&);
    } const cases[] = {
        {"version", [](RawAppConfig& r) { r.version = "0.1"; }},
        {"version", [](RawAppConfig& r) { r.version = "v0.1.7"; }},
        {"remote pattern", [](RawAppConfig& r) { r.capabilities.at(0).remote_urls = {"https://app.tolvek.com/(foo"}; }},
        {"permission", [](RawAppConfig& r) { r.capabilities.at(0).permissions.push_back("window:close"); }},
        {"capability", [](RawAppConfig& r) { r.capabilities.clear(); }},
        {"capability", [](RawAppConfig& r) { r.capability_references.clear(); }},
    };
    for (auto const& c : cases) {
        auto const result = build_app_context_from(broken(c.change));
        EXPECT_FALSE(result) << c.what;
        if (!result) {
            // The error text must name the broken part. For example, setting the version to "0.1"
            // must give an error containing "version".
            EXPECT_NE(result.error().find(c.what), std::string::npos) << result.error();
        }
    }
}

using AppContextDeathTest = testing::Test;

TEST_F(AppContextDeathTest, BadVersionEndsTheProcessWith101)
{
    auto const raw = broken([](RawAppConfig& r) { r.version = "zero.one.seven"; });
    // EXPECT_EXIT runs the call in a child process and matches the regex against what it writes to
    // standard error.
    EXPECT_EXIT(build_app_context_or_exit(raw), testing::ExitedWithCode(101),
        "application context faulted during its creation: .*not a semantic version");
}

TEST_F(AppContextDeathTest, BadRemotePatternEndsTheProcessWith101)
{
    auto const raw = broken([](RawAppConfig& r) { r.capabilities.at(0).remote_urls = {"https://app.tolvek.com/(foo"}; });
    EXPECT_EXIT(build_app_context_or_exit(raw), testing::ExitedWithCode(101),
        "application context faulted during its creation: .*not a valid URL pattern");
}

} // namespace
} // namespace tolvek
