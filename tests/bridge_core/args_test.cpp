/*
 * Tests the argument readers from bridge_core/args: required_str_arg, app_name_arg,
 * Args::text_list and the rule that an Args may not be read after let_go. text_list is checked on
 * an Args built from parsed JSON and on one holding the raw text with a span from scan_json, and
 * both must give the same answer for every case.
 */
#include <gtest/gtest.h>

#include "bridge_core/args.h"

using nlohmann::json;
using namespace tolvek;

TEST(RequiredStrArg, ReadsOnlyStringMembersOfObjects)
{
    struct Case {
        char const* args;
        std::optional<std::string> expected; // none: "missing path"
    } const cases[] = {
        { R"({"path":"/a/b"})", "/a/b" },
        { R"({"path":"  spaced  "})", "  spaced  " }, // not trimmed
        { R"({"path":""})", "" },                     // the empty text passes
        { R"({"path":42})", std::nullopt },
        { R"({"path":null})", std::nullopt },
        { R"({"path":["x"]})", std::nullopt },
        { R"({"path":{"a":1}})", std::nullopt },
        { R"({"path":true})", std::nullopt },
        { R"({"other":"x"})", std::nullopt },
        { "null", std::nullopt },
        { R"(["path","x"])", std::nullopt },
        { R"("path")", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args);
        // Any member that is not a string gives the same 'missing path' error, and so does any
        // args value that is not an object.
        auto result = required_str_arg(json::parse(c.args), "path");
        if (c.expected) {
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(*result, *c.expected);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), "missing path");
        }
    }
}

TEST(AppNameArg, TrimsUnicodeWhiteSpaceAndRefusesBlank)
{
    struct Case {
        char const* args;
        std::optional<std::string> expected;
    } const cases[] = {
        { R"({"app":" Safari "})", "Safari" },
        { "{\"app\":\"\xE3\x80\x80Notes\\u00a0\"}", "Notes" }, // ideographic space, no-break space
        { R"({"app":"Final Cut Pro"})", "Final Cut Pro" },
        { R"({"app":3})", std::nullopt },
        { R"({})", std::nullopt },
        { R"({"app":"   \t\n"})", std::nullopt },
        { R"({"app":""})", std::nullopt },
        { "null", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args);
        auto result = app_name_arg(json::parse(c.args));
        if (c.expected) {
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(*result, *c.expected);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), "app required");
        }
    }
}

// As the road hands them over: the args text, unbuilt.
Args text_args(std::string text)
{
    // If scanning fails, the EXPECT records the failure and an empty JsonSpan is used, so the test
    // carries on instead of crashing.
    auto const span = scan_json(text, 128);
    EXPECT_TRUE(span);
    return Args(std::make_shared<std::string const>(std::move(text)), span.value_or(JsonSpan {}));
}

TEST(TextListArg, KeepsTrimmedNonEmptyStringsInOrderUpToABound)
{
    using Texts = std::vector<std::string>;
    struct Case {
        char const* list;
        std::size_t max_bytes;
        // The error side holds the count of non-empty texts once the bound is passed. For ab, cde,
        // empty, f with a bound of 4, cde brings the total to 5 bytes, and counting goes on
        // through f to give 3.
        std::expected<Texts, std::size_t> expected;
    } const cases[] = {
        { R"([" File ", 7, "", "Export"])", SIZE_MAX, Texts { "File", "Export" } },
        { R"(["  ", null, {"a":"b"}, ["c"], "\u00a0"])", SIZE_MAX, Texts {} },
        { R"("File")", SIZE_MAX, Texts {} },
        { R"({"0":"File"})", SIZE_MAX, Texts {} },
        { "null", SIZE_MAX, Texts {} },
        { R"(["F\u0069le", "\u00e9"])", SIZE_MAX, Texts { "File", "\xC3\xA9" } },
        // The bound counts the texts kept, trimmed; past it they are only counted.
        { R"([" ab ", "cd", "  "])", 4, Texts { "ab", "cd" } },
        { R"(["ab", "cde", "", "f"])", 4, std::unexpected(3) },
        { R"(["abcde"])", 4, std::unexpected(1) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.list);
        // A later path2 member follows the list, so the lookup must match the key exactly and the
        // scanner must stop at the end of path's value.
        std::string const args = std::string(R"({"path":)") + c.list + R"(,"path2":["x"]})";
        EXPECT_EQ(Args(json::parse(args)).text_list("path", c.max_bytes), c.expected);
        EXPECT_EQ(text_args(args).text_list("path", c.max_bytes), c.expected);
    }
    // A default Args has no members, and text_list then gives an empty list, not an error.
    EXPECT_EQ(Args().text_list("path"), Texts {});
}

TEST(Args, ReadingAfterTheOperationLetThemGoIsAFault)
{
    // Both the parsed form and the text form are checked. let_go works on a const Args, and after
    // it every read throws logic_error.
    for (Args const& args : { Args(json { { "app", "Notes" } }), text_args(R"({"app":"Notes"})") }) {
        EXPECT_TRUE(args.has("app", ArgKind::text));
        args.let_go();
        EXPECT_THROW(args.has("app", ArgKind::text), std::logic_error);
        EXPECT_THROW(required_str_arg(args, "app"), std::logic_error);
        EXPECT_THROW(args.compact_json("app"), std::logic_error);
        EXPECT_THROW(args.text_list("app"), std::logic_error);
        EXPECT_THROW(args.whole(), std::logic_error);
    }
}
