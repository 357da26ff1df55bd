/*
 * Tests splitting a path into root, current-folder, parent and normal components, and the
 * equality, containment and label checks built on them; a helper flattens the components to one
 * bar-joined string so each case compares as plain text.
 */
#include "support/path_components.h"

#include <gtest/gtest.h>

namespace tolvek {
namespace {

// Writes the three special kinds as bracketed markers and a normal component as its own text,
// joined by '|'; a path with no components gives an empty string.
std::string describe(std::string_view path)
{
    std::string out;
    for (auto const& part : path_components(path)) {
        if (!out.empty())
            out += '|';
        switch (part.kind) {
        case PathComponentKind::Root:
            out += "<root>";
            break;
        case PathComponentKind::CurrentFolder:
            out += "<cur>";
            break;
        case PathComponentKind::Parent:
            out += "<parent>";
            break;
        case PathComponentKind::Normal:
            out += part.text;
            break;
        }
    }
    return out;
}

TEST(PathComponents, SplitsAsTheBridgeComparesPaths)
{
    struct Case {
        std::string_view path;
        std::string_view expected;
    };
    // A '.' survives only as the first component, '..' always stays, repeated and trailing slashes
    // vanish, and a backslash belongs to the name: "/a//b/" gives <root>|a|b.
    Case const cases[] = {
        { "", "" },
        { "/", "<root>" },
        { "//", "<root>" },
        { "/a/b", "<root>|a|b" },
        { "/a//b/", "<root>|a|b" },
        { "/a/./b/.", "<root>|a|b" },
        { "/./a", "<root>|a" },
        { ".", "<cur>" },
        { "./a", "<cur>|a" },
        { ".//a", "<cur>|a" },
        { "a/./b", "a|b" },
        { "a/.", "a" },
        { "/a/../b", "<root>|a|<parent>|b" },
        { "..", "<parent>" },
        { "a\\b/c", "a\\b|c" },
        { "/a/...", "<root>|a|..." },
        { "/a/.hidden", "<root>|a|.hidden" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(describe(c.path), c.expected) << "path \"" << c.path << "\"";
}

TEST(PathComponents, EqualityAndContainmentGoByComponents)
{
    EXPECT_TRUE(paths_equal("/a/b/", "/a//b/."));
    EXPECT_FALSE(paths_equal("/a/b", "a/b"));
    EXPECT_FALSE(paths_equal("./a", "a"));

    // Containment goes by whole components: a path lies inside itself, /a/bc is not inside /a/b,
    // and a relative path is never inside an absolute one.
    EXPECT_TRUE(path_lies_inside("/a/b", "/a/b"));
    EXPECT_TRUE(path_lies_inside("/a/b/c", "/a/b/"));
    EXPECT_TRUE(path_lies_inside("/a/b", "/"));
    EXPECT_FALSE(path_lies_inside("/a/bc", "/a/b"));
    EXPECT_FALSE(path_lies_inside("/a", "/a/b"));
    EXPECT_FALSE(path_lies_inside("a/b", "/a"));
}

TEST(PathComponents, LabelIsTheLastNormalComponentOrTheWholePath)
{
    struct Case {
        std::string_view path;
        std::string_view label;
    };
    // When trailing slashes and '.' are dropped and the last component is still not normal, the
    // label is the whole path as given.
    Case const cases[] = {
        { "/Users/ann/Work", "Work" },
        { "/Users/ann/Work/", "Work" },
        { "/Users/ann/Work/.", "Work" },
        { "/Users/ann/Work//", "Work" },
        { "/", "/" },
        { "/Users/ann/..", "/Users/ann/.." },
        { ".", "." },
        { "", "" },
        { "Work", "Work" },
        { "/a/b\\c", "b\\c" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(path_label(c.path), c.label) << "path \"" << c.path << "\"";
}

} // namespace
} // namespace tolvek
