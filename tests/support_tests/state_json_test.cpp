/*
 * Tests the writer and reader of the bridge state record in support/state_json.h: a device id, a
 * map of granted roots and an optional apps grant time, with times as unsigned 128-bit integers.
 * The writer tests pin the exact text, including indentation, key order, escaping and the
 * replacement of invalid UTF-8. The reader tests check that the writer's output reads back equal,
 * which other forms are accepted and which texts are refused. The reader is strict about duplicate
 * members, number syntax, white space and UTF-8, and it bounds nesting depth inside members it
 * skips.
 */
#include "support/state_json.h"

#include <gtest/gtest.h>

namespace tolvek {
namespace {

// All 128 bits set, 2^128 - 1, which prints in decimal as 340282366920938463463374607431768211455.
constexpr UInt128 MAX_U128 = ~UInt128 { 0 };

TEST(StateJsonWriter, EmptyRecordLayout)
{
    BridgeState state { .device_id = "dev_0123", .roots = {}, .apps_allowed_at_ms = std::nullopt };
    // The expected text uses two-space indentation and writes the empty map as {} on one line and
    // the missing apps time as null. There is no newline after the closing brace.
    EXPECT_EQ(write_state_json(state),
        "{\n"
        "  \"device_id\": \"dev_0123\",\n"
        "  \"roots\": {},\n"
        "  \"apps_allowed_at_ms\": null\n"
        "}");
}

TEST(StateJsonWriter, RootsInKeyOrderWithEscapesAndLargeNumbers)
{
    BridgeState state;
    state.device_id = "d\"\\/\x01\x1f\b\t\n\f\r\x7f";
    // Inserted out of order. The output lists roots by key, "/a" then "/a/Ünï €" then "/b", so
    // insertion order does not show in the file.
    state.roots["/b"] = GrantedRoot { "/b", "b", 5 };
    state.roots["/a/Ünï €"] = GrantedRoot { "/a/Ünï €", "Ünï €", MAX_U128 };
    state.roots["/a"] = GrantedRoot { "/a", "a", 0 };
    state.apps_allowed_at_ms = 0;
    EXPECT_EQ(write_state_json(state),
        "{\n"
        "  \"device_id\": \"d\\\"\\\\/\\u0001\\u001f\\b\\t\\n\\f\\r\x7f\",\n"
        "  \"roots\": {\n"
        "    \"/a\": {\n"
        "      \"path\": \"/a\",\n"
        "      \"label\": \"a\",\n"
        "      \"connected_at_ms\": 0\n"
        "    },\n"
        "    \"/a/Ünï €\": {\n"
        "      \"path\": \"/a/Ünï €\",\n"
        "      \"label\": \"Ünï €\",\n"
        "      \"connected_at_ms\": 340282366920938463463374607431768211455\n"
        "    },\n"
        "    \"/b\": {\n"
        "      \"path\": \"/b\",\n"
        "      \"label\": \"b\",\n"
        "      \"connected_at_ms\": 5\n"
        "    }\n"
        "  },\n"
        "  \"apps_allowed_at_ms\": 0\n"
        "}");
}

TEST(StateJsonWriter, InvalidUtf8IsReplacedSoTheFileStaysReadable)
{
    BridgeState state;
    state.device_id = "dev";
    state.roots["/x\xff"] = GrantedRoot { "/x\xff", "x\xff", 1 };
    auto const text = write_state_json(state);
    // 0xFF becomes U+FFFD, bytes EF BF BD, in both the key and the stored path.
    EXPECT_NE(text.find("/x\xEF\xBF\xBD"), std::string::npos);
    // The reader refuses invalid UTF-8 (see UnreadableTexts), so without this replacement the
    // written file could not be read back.
    EXPECT_TRUE(read_state_json(text).has_value());
}

TEST(StateJsonReader, ReadsWhatTheWriterWrote)
{
    BridgeState state;
    state.device_id = "dev_\u00e9\x01\"";
    state.roots["/a"] = GrantedRoot { "/a", "a", 1700000000000 };
    // The map key and the stored path are independent, so the round trip must keep both.
    state.roots["/z/\U0001F600"] = GrantedRoot { "/other", "label", MAX_U128 };
    state.apps_allowed_at_ms = MAX_U128 - 1;
    EXPECT_EQ(read_state_json(write_state_json(state)), state);
    // A second round trip with the optional time absent and no roots.
    state.apps_allowed_at_ms.reset();
    state.roots.clear();
    EXPECT_EQ(read_state_json(write_state_json(state)), state);
}

TEST(StateJsonReader, AcceptedForms)
{
    GrantedRoot const a { "/a", "a", 7 };
    struct Case {
        char const* name;
        std::string_view text;
        BridgeState expected;
    };
    Case const cases[] = {
        { "members in any order, unknown ones skipped, leading and trailing white space",
            " \t\r\n{\"extra\": {\"x\": [1, -2.5e+3, true, null, {\"d\":1, \"d\":2}]}, \"roots\": {}, \"device_id\": \"x\"}\n ",
            { "x", {}, std::nullopt } },
        { "apps time 0 is a grant", R"({"device_id":"x","roots":{},"apps_allowed_at_ms":0})", { "x", {}, UInt128 { 0 } } },
        { "apps time null is no grant", R"({"device_id":"x","roots":{},"apps_allowed_at_ms":null})", { "x", {}, std::nullopt } },
        { "largest integer", R"({"device_id":"x","roots":{},"apps_allowed_at_ms":340282366920938463463374607431768211455})",
            { "x", {}, MAX_U128 } },
        { "array form without apps time", R"(["x", {"/a": {"path":"/a","label":"a","connected_at_ms":7}}])",
            { "x", { { "/a", a } }, std::nullopt } },
        { "array form with apps time", R"(["x", {}, 12])", { "x", {}, UInt128 { 12 } } },
        { "array form with null apps time", R"(["x", {}, null])", { "x", {}, std::nullopt } },
        { "root as its three values", R"({"device_id":"x","roots":{"/a":["/a","a",7]}})", { "x", { { "/a", a } }, std::nullopt } },
        { "root members in any order, others skipped",
            R"({"device_id":"x","roots":{"/a":{"connected_at_ms":7,"zzz":[],"label":"a","path":"/a"}}})",
            { "x", { { "/a", a } }, std::nullopt } },
        { "same key twice in roots: the later wins",
            R"({"device_id":"x","roots":{"/a":["old","old",1],"/a":["/a","a",7]}})", { "x", { { "/a", a } }, std::nullopt } },
        { "key and path may differ", R"({"device_id":"x","roots":{"k":["/a","a",7]}})", { "x", { { "k", a } }, std::nullopt } },
        { "escapes and surrogate pairs", R"({"device_id":"\u00e9\ud83d\ude00\/\u0000","roots":{}})",
            { std::string("\u00e9\U0001F600/\0", 8), {}, std::nullopt } },
        { "empty device id", R"({"device_id":"","roots":{}})", { "", {}, std::nullopt } },
    };
    // ASSERT stops the test at the first case that fails to read, so a missing value is never
    // dereferenced.
    for (auto const& c : cases) {
        auto const read = read_state_json(c.text);
        ASSERT_TRUE(read.has_value()) << c.name;
        EXPECT_EQ(*read, c.expected) << c.name;
    }
}

TEST(StateJsonReader, UnreadableTexts)
{
    struct Case {
        char const* name;
        std::string_view text;
    };
    // Only space, tab, CR and LF count as white space between tokens. Numbers must be non-negative
    // integers with no leading zero, fraction or exponent, and must be below 2^128, which the
    // "2^128" case exceeds by exactly one.
    Case const cases[] = {
        { "empty", "" },
        { "only white space", "  \n" },
        { "text after the value", R"({"device_id":"x","roots":{}} x)" },
        { "second value", R"({"device_id":"x","roots":{}}{})" },
        { "form feed is not white space", "\f{\"device_id\":\"x\",\"roots\":{}}" },
        { "no-break space is not white space", "{\"device_id\":\"x\",\xC2\xA0\"roots\":{}}" },
        { "device id twice", R"({"device_id":"x","roots":{},"device_id":"y"})" },
        { "roots twice", R"({"device_id":"x","roots":{},"roots":{}})" },
        { "apps time twice", R"({"device_id":"x","roots":{},"apps_allowed_at_ms":null,"apps_allowed_at_ms":1})" },
        { "root member twice", R"({"device_id":"x","roots":{"/a":{"path":"/a","path":"/a","label":"a","connected_at_ms":1}}})" },
        { "other member twice", R"({"device_id":"x","roots":{},"note":1,"note":1})" },
        { "other root member twice", R"({"device_id":"x","roots":{"/a":{"path":"/a","label":"a","connected_at_ms":1,"z":0,"z":0}}})" },
        { "missing device id", R"({"roots":{}})" },
        { "missing roots", R"({"device_id":"x"})" },
        { "null roots", R"({"device_id":"x","roots":null})" },
        { "null device id", R"({"device_id":null,"roots":{}})" },
        { "roots as array", R"({"device_id":"x","roots":[]})" },
        { "string time", R"({"device_id":"x","roots":{},"apps_allowed_at_ms":"1"})" },
        { "negative", R"({"device_id":"x","roots":{},"apps_allowed_at_ms":-1})" },
        { "negative zero", R"({"device_id":"x","roots":{},"apps_allowed_at_ms":-0})" },
        { "fraction", R"({"device_id":"x","roots":{},"apps_allowed_at_ms":1.0})" },
        { "exponent", R"({"device_id":"x","roots":{},"apps_allowed_at_ms":1e3})" },
        { "leading zero", R"({"device_id":"x","roots":{},"apps_allowed_at_ms":01})" },
        { "2^128", R"({"device_id":"x","roots":{},"apps_allowed_at_ms":340282366920938463463374607431768211456})" },
        { "root time negative", R"({"device_id":"x","roots":{"/a":["/a","a",-1]}})" },
        { "root missing label", R"({"device_id":"x","roots":{"/a":{"path":"/a","connected_at_ms":1}}})" },
        { "root label null", R"({"device_id":"x","roots":{"/a":{"path":"/a","label":null,"connected_at_ms":1}}})" },
        { "root array of two", R"({"device_id":"x","roots":{"/a":["/a","a"]}})" },
        { "root array of four", R"({"device_id":"x","roots":{"/a":["/a","a",1,2]}})" },
        { "record array of one", R"(["x"])" },
        { "record array of four", R"(["x",{},null,1])" },
        { "top level string", R"("x")" },
        { "invalid UTF-8", "{\"device_id\":\"\xff\",\"roots\":{}}" },
        { "encoded surrogate", "{\"device_id\":\"\xED\xA0\x80\",\"roots\":{}}" },
        { "lone high surrogate escape", R"({"device_id":"\ud800","roots":{}})" },
        { "lone low surrogate escape", R"({"device_id":"\udc00","roots":{}})" },
        { "raw control character in a string", "{\"device_id\":\"a\tb\",\"roots\":{}}" },
        { "bad escape", R"({"device_id":"\x","roots":{}})" },
        { "trailing comma", R"({"device_id":"x","roots":{},})" },
        { "unterminated", R"({"device_id":"x","roots":{})" },
        { "bad skipped value", R"({"device_id":"x","roots":{},"other":01})" },
        { "bare word in skipped value", R"({"device_id":"x","roots":{},"other":nul})" },
    };
    // Every case must give an empty optional, whichever part of the text is at fault.
    for (auto const& c : cases)
        EXPECT_FALSE(read_state_json(c.text).has_value()) << c.name;
}

TEST(StateJsonReader, DeepNestingInSkippedMembersIsRefusedNotRecursedWithoutBound)
{
    // 100000 nested arrays inside a member the reader skips: the reader must refuse the text
    // rather than recurse once per level.
    std::string deep = R"({"device_id":"x","roots":{},"other":)";
    deep += std::string(100000, '[');
    deep += std::string(100000, ']');
    deep += "}";
    EXPECT_FALSE(read_state_json(deep).has_value());

    // 50 levels are accepted, so the depth limit lies somewhere between 50 and 100000.
    std::string shallow = R"({"device_id":"x","roots":{},"other":)";
    shallow += std::string(50, '[') + std::string(50, ']') + "}";
    EXPECT_TRUE(read_state_json(shallow).has_value());
}

TEST(StateJson, DecimalForm)
{
    EXPECT_EQ(uint128_to_decimal(0), "0");
    EXPECT_EQ(uint128_to_decimal(10), "10");
    // 2^64, one past the largest 64-bit value, checks a number that needs more than 64 bits.
    EXPECT_EQ(uint128_to_decimal(UInt128 { 18446744073709551615ULL } + 1), "18446744073709551616");
    EXPECT_EQ(uint128_to_decimal(MAX_U128), "340282366920938463463374607431768211455");
}

} // namespace
} // namespace tolvek
