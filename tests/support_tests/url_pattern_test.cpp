/*
 * Tests UrlPattern, which parses a URL pattern constructor string into eight components and
 * matches parsed URLs against it. The first test runs the part of the web-platform-tests URL
 * pattern data that this pattern type covers. skip_reason filters the cases,
 * uses_unsupported_syntax spots groups and modifiers, and component maps a component name to its
 * getter. Skipped cases are counted by reason and printed. The other tests pin the app's own
 * pattern, the defaults for path, query and fragment, the canonicalisation of literals, and
 * constructor strings that must be refused.
 */
#include "support/url_pattern.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <map>
#include <string>

namespace tolvek {
namespace {

std::string component(UrlPattern const& p, std::string const& name)
{
    // Any name other than the first seven returns the hash, so a misspelt name compares against
    // hash().
    if (name == "protocol") return p.protocol();
    if (name == "username") return p.username();
    if (name == "password") return p.password();
    if (name == "hostname") return p.hostname();
    if (name == "port") return p.port();
    if (name == "pathname") return p.pathname();
    if (name == "search") return p.search();
    return p.hash();
}

// The eight components under the suite's names; each one is compared for every case that runs.
char const* const COMPONENTS[] = {"protocol", "username", "password", "hostname", "port", "pathname", "search", "hash"};

// Whether a constructor string uses pattern syntax beyond literals, "*" and
// escapes: "{...}", "(...)", ":name", or a "?" / "+" modifier.
bool uses_unsupported_syntax(std::string const& text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        // A backslash escapes the next character, so "\(" or "\:" does not count as syntax.
        if (c == '\\') {
            ++i;
            continue;
        }
        if (c == '{' || c == '}' || c == '(' || c == ')' || c == '+') return true;
        if (c == ':' && i + 1 < text.size()
            && (std::isalpha(static_cast<unsigned char>(text[i + 1])) || text[i + 1] == '_' || text[i + 1] == '$'
                || static_cast<unsigned char>(text[i + 1]) >= 0x80))
            return true;
        // Only a "?" right after "*" counts as a modifier. Elsewhere "?" starts the search
        // component, as in "/p?*".
        if (c == '?' && i > 0 && text[i - 1] == '*') return true;
    }
    return false;
}

// Which suite cases this pattern type covers. Returns the reason a case is
// left out, or "" to run it. Every single-string case that the suite expects
// to be refused runs, whatever its shape: those must fail here too.
std::string skip_reason(nlohmann::json const& c)
{
    auto const& pattern = c["pattern"];
    if (!pattern.is_array() || pattern.size() != 1 || !pattern[0].is_string())
        return "pattern given as components, with options or with a base URL";
    // This is checked before the syntax filter, so a case the suite expects to be refused runs
    // even when it uses groups or modifiers, and it must be refused here too.
    if (c.contains("expected_obj") && c["expected_obj"] == "error") return "";
    if (uses_unsupported_syntax(pattern[0].get<std::string>()))
        return "groups, named groups, regular expressions or modifiers";
    auto const& inputs = c["inputs"];
    if (!inputs.is_array() || inputs.size() != 1 || !inputs[0].is_string())
        return "inputs given as components or with a base URL";
    // A string in expected_match marks an input the suite expects to throw.
    if (c.contains("expected_match") && c["expected_match"].is_string()) return "input expected to throw";
    return "";
}

// Patterns that libidn2 answers differently from the suite's UTS #46 (see
// the URL tests): the pattern is refused here.
std::map<std::string, std::string> const PATTERN_IDNA_EXCEPTIONS = {
    {"http://\U0001F6B2.com/", "U+1F6B2 BICYCLE: valid under UTS #46, DISALLOWED under IDNA2008 (libidn2)"},
};

TEST(UrlPatternWpt, ConstructorStringCasesOfTheSuite)
{
    std::ifstream in(std::string(TOLVEK_TESTDATA_DIR) + "/wpt/urlpatterntestdata-no-lone-surrogates.json");
    ASSERT_TRUE(in.good());
    auto const cases = nlohmann::json::parse(in);
    std::map<std::string, int> skipped;
    int ran = 0;
    int excepted = 0;
    for (auto const& c : cases) {
        auto const reason = skip_reason(c);
        if (!reason.empty()) {
            ++skipped[reason];
            continue;
        }
        ++ran;
        std::string const text = c["pattern"][0].get<std::string>();
        auto const pattern = UrlPattern::parse(text);
        // Listed IDNA exceptions count as run, but they must be refused and are not compared with
        // the suite's expectation.
        if (auto const it = PATTERN_IDNA_EXCEPTIONS.find(text); it != PATTERN_IDNA_EXCEPTIONS.end()) {
            EXPECT_FALSE(pattern.has_value()) << text << ": " << it->second;
            ++excepted;
            continue;
        }
        if (c["expected_obj"] == "error") {
            EXPECT_FALSE(pattern.has_value()) << text;
            // error() is read only when there is no value.
            if (!pattern) {
                EXPECT_FALSE(pattern.error().empty());
            }
            continue;
        }
        if (!pattern) {
            ADD_FAILURE() << text << ": " << pattern.error();
            continue;
        }
        std::vector<std::string> empty;
        if (c.contains("exactly_empty_components")) empty = c["exactly_empty_components"].get<std::vector<std::string>>();
        for (std::string const name : COMPONENTS) {
            // A component missing from expected_obj is expected to be "*", unless the case lists
            // it among the exactly empty components.
            std::string expected = "*";
            if (c.contains("expected_obj") && c["expected_obj"].contains(name))
                expected = c["expected_obj"][name].get<std::string>();
            else if (std::find(empty.begin(), empty.end(), name) != empty.end())
                expected = "";
            EXPECT_EQ(component(*pattern, name), expected) << text << " component " << name;
        }
        std::string const input = c["inputs"][0].get<std::string>();
        auto const url = parse_url(input);
        // An input that does not parse as a URL counts as no match.
        bool const matched = url && pattern->matches(*url);
        // The suite gives null for no match and a match object otherwise; only whether it is null
        // is used here.
        EXPECT_EQ(matched, !c["expected_match"].is_null()) << text << " against " << input;
    }
    std::cout << "[ urlpatterntestdata ] ran " << ran << " cases (" << excepted << " listed IDNA exceptions); skipped:\n";
    for (auto const& [reason, count] : skipped) std::cout << "    " << count << " x " << reason << "\n";
    // Requires more than 35 cases to have run, so the filters cannot quietly skip the whole suite.
    EXPECT_GT(ran, 35);
    // Each listed exception must have been met in the data, so an entry that no longer matches any
    // case fails the test.
    EXPECT_EQ(excepted, static_cast<int>(PATTERN_IDNA_EXCEPTIONS.size()));
}

TEST(UrlPattern, AppPatternComponents)
{
    auto const pattern = UrlPattern::parse("https://app.tolvek.com/*");
    ASSERT_TRUE(pattern.has_value()) << pattern.error();
    EXPECT_EQ(pattern->protocol(), "https");
    EXPECT_EQ(pattern->username(), "*");
    EXPECT_EQ(pattern->password(), "*");
    EXPECT_EQ(pattern->hostname(), "app.tolvek.com");
    // The port is empty, not "*": only the default port matches, as the next test shows with :443
    // and :8443.
    EXPECT_EQ(pattern->port(), "");
    EXPECT_EQ(pattern->pathname(), "/*");
    EXPECT_EQ(pattern->search(), "*");
    EXPECT_EQ(pattern->hash(), "*");
}

TEST(UrlPattern, AppPatternMatchesOnlyTheAppHostOverHttps)
{
    auto const pattern = UrlPattern::parse("https://app.tolvek.com/*");
    ASSERT_TRUE(pattern.has_value());
    struct Case {
        char const* url;
        bool match;
    };
    Case const cases[] = {
        {"https://app.tolvek.com/", true},
        {"https://app.tolvek.com", true},
        {"https://app.tolvek.com/salonview?client=desktop#x", true},
        {"https://app.tolvek.com:443/a", true},
        {"https://user:pw@app.tolvek.com/", true},
        {"HTTPS://APP.Tolvek.com/Deep/Path", true},
        {"http://app.tolvek.com/", false},
        {"https://app.tolvek.com:8443/", false},
        {"https://sub.app.tolvek.com/", false},
        {"https://app.tolvek.com.evil.test/", false},
        {"https://evil.test/?app.tolvek.com", false},
        {"https://evil.test/app.tolvek.com/", false},
        {"https://app.tolvek.com@evil.test/", false},
        {"wss://app.tolvek.com/", false},
        {"http://localhost:5173/", false},
    };
    for (auto const& c : cases) {
        auto const url = parse_url(c.url);
        ASSERT_TRUE(url.has_value()) << c.url;
        EXPECT_EQ(pattern->matches(*url), c.match) << c.url;
    }
}

TEST(UrlPattern, PathQueryAndFragmentDefaults)
{
    struct Case {
        char const* pattern;
        char const* url;
        bool match;
    };
    // "*.h.test" needs a label before the literal dot, so bare "h.test" fails. The custom scheme
    // is not special, so its host is not lowercased and "Open" differs from "open".
    Case const cases[] = {
        // No path: every path.
        {"https://h.test", "https://h.test/any/thing?q#f", true},
        // A path of "/" is that path only; "/*" is every path.
        {"https://h.test/", "https://h.test/", true},
        {"https://h.test/", "https://h.test/x", false},
        {"https://h.test/docs/*", "https://h.test/docs/a/b", true},
        {"https://h.test/docs/*", "https://h.test/doc", false},
        {"https://h.test/*.js", "https://h.test/a/b.js", true},
        {"https://h.test/*.js", "https://h.test/a/b.css", false},
        // An empty query or fragment must be empty; "*" takes anything.
        {"https://h.test/p?", "https://h.test/p", true},
        {"https://h.test/p?", "https://h.test/p?x", false},
        {"https://h.test/p?*", "https://h.test/p?x", true},
        {"https://h.test/p#", "https://h.test/p#x", false},
        {"https://h.test/p?a=1", "https://h.test/p?a=1#any", true},
        // Literals are canonicalised as the URL parser would.
        {"https://H.TEST/a b", "https://h.test/a%20b", true},
        {"https://h.test:443/", "https://h.test/", true},
        {"https://h.test:8443/", "https://h.test:8443/", true},
        {"https://*.h.test/", "https://a.h.test/", true},
        {"https://*.h.test/", "https://h.test/", false},
        {"tolvek://open/*", "tolvek://open/x", true},
        {"tolvek://open/*", "tolvek://Open/x", false},
    };
    for (auto const& c : cases) {
        auto const pattern = UrlPattern::parse(c.pattern);
        ASSERT_TRUE(pattern.has_value()) << c.pattern << ": " << pattern.error();
        auto const url = parse_url(c.url);
        ASSERT_TRUE(url.has_value()) << c.url;
        EXPECT_EQ(pattern->matches(*url), c.match) << c.pattern << " against " << c.url;
    }
}

TEST(UrlPattern, RefusedConstructorStrings)
{
    char const* const bad[] = {
        "",
        "app.tolvek.com/*",            // no scheme
        "1https://app.tolvek.com/*",   // not a scheme
        "https:app.tolvek.com/*",      // ":app" reads as a named group, so no scheme
        "https://exa mple.com/*",      // forbidden host code point
        "https:///*",                  // empty host of a special scheme
        "https://a%.com/*",            // forbidden domain code point
        "https://[::1/*",              // bad IPv6
        "https://app.tolvek.com:99999/*",
        "https://app.tolvek.com:8a/*",
        "https://{app.tolvek.com/*",   // unbalanced group
        "https://app.tolvek.com/(a",   // unbalanced group
        "https://app.tolvek.com/:id",  // named group: not supported
        "https://app.tolvek.com/a+",   // modifier: not supported
        "https://app.tolvek.com/*\\",  // lone escape
    };
    for (auto const* text : bad) {
        auto const pattern = UrlPattern::parse(text);
        ASSERT_FALSE(pattern.has_value()) << text;
        // Every refusal message must contain "URL pattern", whatever the cause.
        EXPECT_NE(pattern.error().find("URL pattern"), std::string::npos) << pattern.error();
    }
}

} // namespace
} // namespace tolvek
