/*
 * Checks that parse_release_manifest accepts a plain manifest but refuses the same text when a
 * byte order mark is put before it.
 */
#include "platform/updater_manifest.h"

#include <gtest/gtest.h>

namespace tolvek {
namespace {

TEST(ReleaseManifest, TextWithAByteOrderMarkIsNotJson)
{
    std::string const manifest = R"({"version":"0.1.8","url":"https://e.com/p","signature":"s"})";
    ASSERT_TRUE(parse_release_manifest(manifest));
    EXPECT_FALSE(parse_release_manifest("\xEF\xBB\xBF" + manifest));
}

} // namespace
} // namespace tolvek
