// docs/operations.md is the page developer's reference: every operation the page can call has a
// section there whose heading is exactly "### `<op>`", and the texts it quotes are the ones the
// code answers.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "app_driver/app_operations.h"
#include "local_bridge/dispatcher.h"
#include "local_bridge/intake.h"
#include "road_fixture.h"
#include "support/regular_file.h"
#include "support/wait.h"

#include <fmt/format.h>

namespace {

std::string const& operations_path()
{
    static std::string const path = std::string(TOLVEK_DOCS_DIR) + "/operations.md";
    return path;
}

// The table row of the reference whose first cell is `first_cell` in backquotes; empty when none.
std::string row_of(std::string_view first_cell)
{
    std::ifstream file(operations_path());
    std::string const start = "| `" + std::string(first_cell) + "` |";
    for (std::string line; std::getline(file, line);) {
        if (line.starts_with(start))
            return line;
    }
    return {};
}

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
    std::string const& path = operations_path();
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

TEST(OperationsReference, TheBusyRowQuotesTheReplyOfBothBusyCases)
{
    using namespace tolvek;
    tolvek::testing::RoadFixture road;
    start_local_bridge(road.shell_ref(), road.bridge,
        IntakeOptions { [](ShellRef const&, SharedBridge&, Request const&) -> OpResult { return nlohmann::json::object(); },
            [](std::function<void()> job) { job(); } });
    // All places taken, and a request that finds no room to wait.
    road.bridge->in_flight.store(MAX_IN_FLIGHT);
    road.shell->deliver(std::string(LOCAL_REQUEST_EVENT), R"({"id":"r1","op":"list_folders"})");
    road.shell->deliver_without_room(std::string(LOCAL_REQUEST_EVENT), R"({"id":"r2","op":"list_folders"})");
    ASSERT_TRUE(tolvek::testing::wait_until([&] { return road.replies().size() == 2; }));

    for (auto const& reply : road.replies()) {
        SCOPED_TRACE(reply.dump());
        ASSERT_FALSE(reply.at("ok").get<bool>());
        std::string const row = row_of(reply.at("error").get<std::string>());
        ASSERT_FALSE(row.empty()) << "docs/operations.md has no row for this reply";
        EXPECT_NE(row.find(fmt::format("{} requests are already in flight", MAX_IN_FLIGHT)), std::string::npos) << row;
        EXPECT_NE(row.find("waiting room"), std::string::npos) << row;
    }
}

TEST(OperationsReference, TheModeFileErrorNamesTheTextForANonFile)
{
    std::ifstream file(operations_path());
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto const section = text.find("### `own_profile_choose`");
    ASSERT_NE(section, std::string::npos);
    auto const next = text.find("\n### ", section + 1);
    std::string_view choose = std::string_view(text).substr(section, next - section);
    auto const row = choose.find("| `could not record that: {}` | after \"Allow\"");
    ASSERT_NE(row, std::string_view::npos);
    std::string_view line = choose.substr(row, choose.find('\n', row) - row);
    EXPECT_NE(line.find("`" + std::string(tolvek::NOT_A_REGULAR_FILE_ERROR) + "`"), std::string_view::npos) << line;
}

TEST(OperationsReference, RevocationsListTheAnswerOfAChangeThatWasNotSaved)
{
    std::ifstream file(operations_path());
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::string const row = "| `" + tolvek::not_recorded_error("{}") + "` |";
    for (std::string op : { "forget_folder", "apps_forget" }) {
        auto const section = text.find("### `" + op + "`");
        ASSERT_NE(section, std::string::npos) << op;
        auto const next = text.find("\n### ", section + 1);
        EXPECT_NE(std::string_view(text).substr(section, next - section).find(row), std::string_view::npos) << op;
    }
}
