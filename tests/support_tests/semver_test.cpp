/*
 * Checks the semantic version parser and ordering in support/semver.h against shared JSON vectors
 * and fixed cases: printing back what was parsed, rejecting bad text, splitting into components,
 * and a strict total order. In that order, unlike plain SemVer precedence, build metadata takes
 * part. The vector file is read once and shared by every test through cases(). parsed() turns a
 * parse failure into a test failure plus a default version, so the comparisons after it still run.
 */
#include "support/semver.h"

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tolvek {
namespace {

nlohmann::json const& cases()
{
    // A function-local static, so the file is opened and parsed on first use only. A missing or
    // malformed file makes parse throw, which fails whichever test asks first.
    static nlohmann::json const data = [] {
        std::ifstream in(TOLVEK_TESTDATA_DIR "/vectors/semver_cases.json");
        return nlohmann::json::parse(in);
    }();
    return data;
}

SemVer parsed(std::string const& text)
{
    auto v = parse_semver(text);
    EXPECT_TRUE(v) << text;
    return v.value_or(SemVer {});
}

TEST(SemVer, ValidVersionsParseAndPrintBack)
{
    for (auto const& text : cases().at("valid")) {
        auto const v = parse_semver(text.get<std::string>());
        ASSERT_TRUE(v) << text;
        EXPECT_EQ(v->to_string(), text.get<std::string>());
    }
}

TEST(SemVer, InvalidVersionsAreRejected)
{
    for (auto const& text : cases().at("invalid"))
        EXPECT_FALSE(parse_semver(text.get<std::string>())) << text;
}

TEST(SemVer, Components)
{
    auto const v = parsed("0.1.7");
    EXPECT_EQ(v.major, "0");
    EXPECT_EQ(v.minor, "1");
    EXPECT_EQ(v.patch, "7");
    EXPECT_TRUE(v.pre_release.empty());
    auto const w = parsed("1.0.0-alpha.1+build.01");
    EXPECT_EQ(w.pre_release, (std::vector<std::string> {"alpha", "1"}));
    EXPECT_EQ(w.build, (std::vector<std::string> {"build", "01"}));
}

// Every earlier element is below every later one, in both directions of the comparison.
void expect_ascending(nlohmann::json const& chain)
{
    // Every pair is checked, not only neighbours, so a chain of n versions makes n(n-1)/2
    // comparisons and catches an order that is not transitive.
    for (std::size_t i = 0; i < chain.size(); ++i) {
        for (std::size_t j = i + 1; j < chain.size(); ++j) {
            auto const a = parsed(chain[i].get<std::string>()), b = parsed(chain[j].get<std::string>());
            EXPECT_TRUE(a < b) << chain[i] << " < " << chain[j];
            EXPECT_TRUE(b > a) << chain[j] << " > " << chain[i];
            EXPECT_FALSE(a == b);
        }
    }
}

TEST(SemVer, PrecedenceChains)
{
    for (auto const& chain : cases().at("ascending_chains"))
        expect_ascending(chain);
}

TEST(SemVer, BuildMetadataCountsInTheOrder)
{
    for (auto const& chain : cases().at("build_extension_ascending"))
        expect_ascending(chain);
    // Equal under plain SemVer precedence, ordered here: no build metadata is lowest, build
    // identifiers compare like pre-release ones.
    for (auto const& chain : cases().at("equal_precedence_strict_spec"))
        expect_ascending(chain);
    // Build identifiers order like pre-release ones: "1" is below "1.0" because it has fewer
    // identifiers, "2" is below "10" numerically, and numeric "10" is below alphanumeric "a".
    expect_ascending(nlohmann::json {"1.0.0+1", "1.0.0+1.0", "1.0.0+2", "1.0.0+10", "1.0.0+a"});
    // Leading zeros in build identifiers are allowed; the versions still differ.
    auto const a = parsed("1.0.0+01"), b = parsed("1.0.0+1");
    EXPECT_NE(a <=> b, std::strong_ordering::equal);
    // Antisymmetry: whichever way "01" and "1" fall, swapping the operands must give the opposite
    // result.
    EXPECT_EQ(a <=> b, (b <=> a) == std::strong_ordering::less ? std::strong_ordering::greater : std::strong_ordering::less);
}

TEST(SemVer, RunningVersionAgainstReleases)
{
    // Against the running build, a pre-release of the same version is older and a build suffix
    // counts as newer. "0.1.10" beats "0.1.7" because patch compares as a number, not as text.
    auto const running = parsed("0.1.7");
    struct Case {
        std::string text;
        bool newer;
    } const releases[] = {
        {"0.1.7", false},
        {"0.1.7-beta", false},
        {"0.1.6", false},
        {"0.1.8", true},
        {"0.2.0-beta.1", true},
        {"0.1.7+build.5", true},
        {"0.1.10", true},
    };
    for (auto const& r : releases)
        EXPECT_EQ(parsed(r.text) > running, r.newer) << r.text;
    EXPECT_EQ(parsed("0.1.7"), running);
}

} // namespace
} // namespace tolvek
