// docs/operations.md is the page developer's reference: every operation the page can call has a
// section there whose heading is exactly "### `<op>`".
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "app_driver/app_operations.h"
#include "local_bridge/dispatcher.h"

namespace {

std::set<std::string> headings_of(std::string const& path)
{
    std::ifstream file(path);
    std::set<std::string> headings;
    std::string line;
    while (std::getline(file, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.starts_with("### "))
            headings.insert(line);
    }
    return headings;
}

} // namespace

TEST(OperationsReference, HasASectionForEveryOperation)
{
    std::string const path = std::string(TOLVEK_DOCS_DIR) + "/operations.md";
    ASSERT_TRUE(std::ifstream(path).good()) << path;
    auto const headings = headings_of(path);

    std::set<std::string> operations;
    for (auto const& entry : tolvek::operation_table())
        operations.insert(entry.first);
    for (auto name : tolvek::app_operation_names())
        operations.insert(std::string(name));

    for (auto const& op : operations)
        EXPECT_TRUE(headings.contains("### `" + op + "`")) << "docs/operations.md has no heading \"### `" << op << "`\"";
}
