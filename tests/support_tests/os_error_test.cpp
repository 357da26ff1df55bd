/*
 * Checks that os_error_text gives the system's description of an errno value followed by "(os
 * error N)", unknown numbers included.
 */
#include "support/os_error.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace tolvek {
namespace {

TEST(OsError, DescriptionThenNumber)
{
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
    EXPECT_EQ(os_error_text(99999), "Unknown error 99999 (os error 99999)");
}

} // namespace
} // namespace tolvek
