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

TEST(TextListArg, KeepsTrimmedNonEmptyStringsInOrder)
{
    EXPECT_EQ(text_list_arg(json::parse(R"([" File ", 7, "", "Export"])")), (std::vector<std::string> { "File", "Export" }));
    EXPECT_EQ(text_list_arg(json::parse(R"(["  ", null, {"a":"b"}, ["c"]])")), std::vector<std::string> {});
    EXPECT_EQ(text_list_arg(json::parse(R"("File")")), std::vector<std::string> {});
    EXPECT_EQ(text_list_arg(json::parse(R"({"0":"File"})")), std::vector<std::string> {});
    EXPECT_EQ(text_list_arg(json()), std::vector<std::string> {});
}
