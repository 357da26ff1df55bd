/*
 * Checks the URL parser against the web-platform URL test data and a few fixed cases. The two
 * data-driven tests load JSON suites with load_wpt, run every case through parse_url (and
 * parse_host for the toascii suite), and compare each accessor with the expected fields. Known
 * IDNA mismatches are looked up in idna_exceptions before the normal checks, and each test counts
 * them. The remaining tests pin typed accessors for everyday schemes, lossy handling of invalid
 * UTF-8, and a seeded random sweep that checks every accepted URL reserialises to itself.
 */
#include "support/url.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <optional>
#include <map>
#include <random>
#include <string>

namespace tolvek {
namespace {

// Reads a suite file from the compiled-in test data directory; the check is non-fatal, so a
// missing file reports its name and then the parse throws, failing the test.
nlohmann::json load_wpt(std::string const& name)
{
    std::ifstream in(std::string(TOLVEK_TESTDATA_DIR) + "/wpt/" + name);
    EXPECT_TRUE(in.good()) << name;
    return nlohmann::json::parse(in);
}

// Inputs for which libidn2 2.3 (IDNA2008 rules on top of UTS #46, Unicode
// tables older than the suite's) answers differently from the URL standard's
// UTS #46 processing (CheckHyphens=false, no DNS length check, no IDNA2008
// character rules). For each the host libidn2 gives (none: refused) is pinned,
// so a change in either shows up here.
struct IdnaException {
    // Compared with hostname() in the URL suite and with parse_host's result in the toascii suite.
    std::optional<std::string> libidn2_host;
    char const* reason;
};

// Built once on first use and returned by reference; keys must match a suite's input string
// exactly, byte for byte, for the lookup to hit.
std::map<std::string, IdnaException> const& idna_exceptions()
{
    static char const* const disallowed = "valid under UTS #46, DISALLOWED under IDNA2008, which libidn2 enforces";
    static char const* const newer_unicode = "newer UTS #46 tables map or ignore it; libidn2's tables disallow it";
    static std::map<std::string, IdnaException> const table = {
        {"ftp://%e2%98%83", {std::nullopt, disallowed}},   // U+2603 SNOWMAN
        {"https://%e2%98%83", {std::nullopt, disallowed}}, // U+2603 SNOWMAN
        {"\u2665.net", {std::nullopt, disallowed}},        // BLACK HEART SUIT
        {"www.lookout\u2027net", {std::nullopt, disallowed}}, // HYPHENATION POINT
        {"\u2183.com", {std::nullopt, disallowed}},           // ROMAN NUMERAL REVERSED ONE HUNDRED
        {"look\u180Eout.net", {std::nullopt, newer_unicode}}, // MONGOLIAN VOWEL SEPARATOR
        {"look\u206Bout.net", {std::nullopt, newer_unicode}}, // ACTIVATE SYMMETRIC SWAPPING
        {"\u04C0.com", {std::nullopt, newer_unicode}},        // CYRILLIC LETTER PALOCHKA
        {"\U0002F868.com", {std::nullopt, newer_unicode}},    // CJK COMPATIBILITY IDEOGRAPH-2F868
        {"\u1E9E.com", {"ss.com", "newer UTS #46 maps capital sharp s to \u00DF, libidn2 still to \"ss\""}},
        {"\u1E9E.foo.com", {"ss.foo.com", "newer UTS #46 maps capital sharp s to \u00DF, libidn2 still to \"ss\""}},
        // U+2020 DAGGER is IDNA2008 DISALLOWED too; libidn2 reports the first rule it meets.
        {"-\u2020", {std::nullopt, "leading hyphen: the URL standard does not check hyphens, libidn2 does"}},
        {"a\u2020--", {std::nullopt, "hyphens in the 3rd and 4th place: not checked by the URL standard, by libidn2 yes"}},
        {"x01234567890123456789012345678901234567890123456789012345678901\u2020",
         {std::nullopt, "U+2020 DAGGER in a label over 63 octets: DISALLOWED under IDNA2008; libidn2 also "
                        "checks the DNS length, which the URL standard does not"}},
    };
    return table;
}

// dump() prints JSON text, so an absent or null base shows as null and strings appear quoted and
// escaped.
std::string describe(nlohmann::json const& c)
{
    return "input=" + c["input"].dump() + " base=" + c["base"].dump();
}

TEST(UrlWpt, ParsesEveryCaseOfTheSuite)
{
    auto const cases = load_wpt("urltestdata.json");
    int ran = 0;
    int excepted = 0;
    for (auto const& c : cases) {
        // The suite file mixes plain strings between the case objects.
        if (!c.is_object()) continue; // comments
        std::string const input = c["input"].get<std::string>();
        std::string const base_text = c["base"].is_string() ? c["base"].get<std::string>() : std::string{};
        ++ran;

        std::optional<Url> base;
        // Only a string base is parsed; a base that fails to parse stops the whole test, since no
        // later case could be judged.
        if (c["base"].is_string()) {
            base = parse_url(base_text);
            ASSERT_TRUE(base.has_value()) << describe(c);
        }
        auto const url = parse_url(input, base ? &*base : nullptr);
        // Listed inputs are checked before the failure flag because their expected outcome is
        // libidn2's host, not the suite's, and a refused parse maps to nullopt.
        if (auto const it = idna_exceptions().find(input); it != idna_exceptions().end()) {
            EXPECT_EQ(url ? std::optional(url->hostname()) : std::nullopt, it->second.libidn2_host)
                << describe(c) << ": " << it->second.reason;
            ++excepted;
            continue;
        }
        // A missing "failure" key counts as false, so such a case must parse.
        if (c.value("failure", false)) {
            EXPECT_FALSE(url.has_value()) << describe(c) << " parsed as " << (url ? url->href() : "");
            continue;
        }
        if (!url) {
            ADD_FAILURE() << describe(c) << " failed to parse";
            continue;
        }
        // Each expected field is a JSON string, compared through nlohmann's equality with the
        // accessor's result.
        EXPECT_EQ(url->href(), c["href"]) << describe(c);
        EXPECT_EQ(url->protocol(), c["protocol"]) << describe(c);
        EXPECT_EQ(url->username(), c["username"]) << describe(c);
        EXPECT_EQ(url->password(), c["password"]) << describe(c);
        EXPECT_EQ(url->host(), c["host"]) << describe(c);
        EXPECT_EQ(url->hostname(), c["hostname"]) << describe(c);
        EXPECT_EQ(url->port(), c["port"]) << describe(c);
        EXPECT_EQ(url->pathname(), c["pathname"]) << describe(c);
        EXPECT_EQ(url->search(), c["search"]) << describe(c);
        EXPECT_EQ(url->hash(), c["hash"]) << describe(c);
        // Only some cases carry an origin.
        if (c.contains("origin")) {
            EXPECT_EQ(url->origin(), c["origin"]) << describe(c);
        }
        // A serialised URL parses to itself.
        auto const again = parse_url(url->href());
        ASSERT_TRUE(again.has_value()) << describe(c);
        EXPECT_EQ(again->href(), url->href()) << describe(c);
    }
    std::cout << "[ urltestdata ] ran " << ran << " cases, " << excepted << " of them listed IDNA exceptions\n";
    // A lower bound catches an emptied or truncated data file.
    EXPECT_GT(ran, 880); // every case of the suite, file: URLs included
    // An exact count, so a suite update that drops or adds a listed input fails here.
    EXPECT_EQ(excepted, 2); // the listed exceptions still occur in the suite
}

// Each input is tried both as the host of an https URL with path /x and directly through
// parse_host.
TEST(UrlWpt, HostToAsciiMatchesTheSuite)
{
    auto const cases = load_wpt("toascii.json");
    int ran = 0;
    int excepted = 0;
    for (auto const& c : cases) {
        if (!c.is_object()) continue;
        std::string const input = c["input"].get<std::string>();
        ++ran;
        auto const url = parse_url("https://" + input + "/x");
        auto const host = parse_host(input, true);
        if (auto const it = idna_exceptions().find(input); it != idna_exceptions().end()) {
            // For listed inputs only parse_host is compared; the URL form is not checked.
            EXPECT_EQ(host, it->second.libidn2_host) << input << ": " << it->second.reason;
            ++excepted;
            continue;
        }
        // A null output means both routes must refuse the host.
        if (c["output"].is_null()) {
            EXPECT_FALSE(url.has_value()) << input;
            EXPECT_FALSE(host.has_value()) << input;
        } else {
            if (!url) {
                ADD_FAILURE() << input << " was refused";
                continue;
            }
            EXPECT_EQ(url->host(), c["output"]) << input;
            // Confirms the host parse neither swallowed nor altered what follows it.
            EXPECT_EQ(url->pathname(), "/x") << input;
            EXPECT_EQ(host, c["output"].get<std::string>()) << input;
        }
    }
    std::cout << "[ toascii ] ran " << ran << " cases, " << excepted << " of them listed IDNA exceptions\n";
    // These 12 plus the 2 counted in the URL test equal the table's 14 entries, so an entry no
    // suite still uses shows up in one of the counts.
    EXPECT_EQ(excepted, 12);
    EXPECT_GT(ran, 85);
}

} // namespace
} // namespace tolvek

namespace tolvek {
namespace {

TEST(UrlParse, TypedViewsForTheSchemesTheSystemMeets)
{
    struct Case {
        char const* input;
        char const* scheme;
        std::optional<std::uint16_t> port;
        bool has_host;
        bool special;
        bool opaque;
        char const* hostname;
        char const* pathname;
    };
    Case const cases[] = {
        {"HTTPS://App.Tolvek.COM:443/a", "https", std::nullopt, true, true, false, "app.tolvek.com", "/a"},
        {"https://app.tolvek.com:8443", "https", 8443, true, true, false, "app.tolvek.com", "/"},
        {"http://127.1:5173/x", "http", 5173, true, true, false, "127.0.0.1", "/x"},
        {"http://0x7f.0.0.1:80/", "http", std::nullopt, true, true, false, "127.0.0.1", "/"},
        {"ws://[0:0:0:0:0:ffff:7f00:1]:81/", "ws", 81, true, true, false, "[::ffff:7f00:1]", "/"},
        // The app's own scheme keeps host case and escapes.
        {"tolvek://Open/Path%41?x#y", "tolvek", std::nullopt, true, false, false, "Open", "/Path%41"},
        {"tolvek://Open:443", "tolvek", 443, true, false, false, "Open", ""},
        {"tolvek:open-thing?x", "tolvek", std::nullopt, false, false, true, "", "open-thing"},
        {"tolvek:/a/../b", "tolvek", std::nullopt, false, false, false, "", "/b"},
        {"mailto:Someone@Example.com", "mailto", std::nullopt, false, false, true, "", "Someone@Example.com"},
        {"tel:+1-555-0100", "tel", std::nullopt, false, false, true, "", "+1-555-0100"},
    };
    for (auto const& c : cases) {
        auto const url = parse_url(c.input);
        ASSERT_TRUE(url.has_value()) << c.input;
        EXPECT_EQ(url->scheme(), c.scheme) << c.input;
        // port_number is the typed port, nullopt when no port is kept.
        EXPECT_EQ(url->port_number(), c.port) << c.input;
        EXPECT_EQ(url->has_host(), c.has_host) << c.input;
        EXPECT_EQ(url->is_special(), c.special) << c.input;
        EXPECT_EQ(url->has_opaque_path(), c.opaque) << c.input;
        EXPECT_EQ(url->hostname(), c.hostname) << c.input;
        EXPECT_EQ(url->pathname(), c.pathname) << c.input;
    }
}

// Each broken sequence turns into U+FFFD, which then appears percent-encoded as %EF%BF%BD in path,
// query and fragment.
TEST(UrlParse, InvalidUtf8IsDecodedLossily)
{
    auto const url = parse_url("https://example.com/a\xff\xc3?\xed\xa0\x80#\xf4\x90");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->pathname(), "/a%EF%BF%BD%EF%BF%BD");
    EXPECT_EQ(url->search(), "?%EF%BF%BD%EF%BF%BD%EF%BF%BD");
    EXPECT_EQ(url->hash(), "#%EF%BF%BD%EF%BF%BD");
    // A broken sequence in a host becomes U+FFFD, which no domain may hold.
    EXPECT_FALSE(parse_url("https://exa\xffmple.com/").has_value());
}

TEST(UrlParse, ArbitraryBytesNeverCrashAndSerialisationIsStable)
{
    // A fixed seed keeps every run's inputs the same, so a failure can be reproduced.
    std::mt19937 rng(1234);
    // Delimiters, digits, whitespace and a few non-ASCII bytes make parser edge cases far likelier
    // than uniform bytes would.
    std::string const alphabet = std::string("htps:/\\.@[]%?#:0123456789xnX-abcAZ \t") + "\xc3\xa9\xff\xe2\x98";
    auto const base = parse_url("https://user:pw@example.com:8080/a/b?q#f");
    ASSERT_TRUE(base.has_value());
    for (int i = 0; i < 20000; ++i) {
        std::string input;
        // Lengths run from 0 to 23, so empty input is included.
        auto const len = rng() % 24;
        for (unsigned k = 0; k < len; ++k) {
            // Every third iteration draws raw bytes from the whole 0 to 255 range instead of the
            // alphabet.
            input.push_back(i % 3 == 0 ? static_cast<char>(rng() & 0xFF) : alphabet[rng() % alphabet.size()]);
        }
        // Even iterations resolve against the base; together with the i % 3 choice, every six
        // iterations cover all four mixes of byte source and base.
        auto const url = parse_url(input, i % 2 == 0 ? &*base : nullptr);
        // Refused inputs are fine here; the test only requires no crash and a stable
        // serialisation.
        if (!url) continue;
        auto const again = parse_url(url->href());
        ASSERT_TRUE(again.has_value()) << input << " -> " << url->href();
        EXPECT_EQ(again->href(), url->href()) << input;
    }
}

} // namespace
} // namespace tolvek
