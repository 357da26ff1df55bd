#include "main/capability.h"
#include "main/start_url.h"

#include <gtest/gtest.h>

namespace tolvek {
namespace {

TEST(Capability, OnlyTheAppHostsHttpsPagesInTheMainWindow)
{
    auto context = build_app_context();
    ASSERT_TRUE(context) << context.error();
    auto const h = std::string(app_host());
    struct Case {
        std::string label;
        std::string address;
        bool allowed;
    };
    std::vector<Case> const cases {
        { "main", start_url(), true },
        { "main", "https://" + h + "/a/b?x=1#frag", true },
        { "main", "https://" + h + ":443/", true },
        { "main", "https://" + h + ":8443/", false },
        { "main", "http://" + h + "/", false },
        { "main", "https://sub." + h + "/", false },
        { "main", "https://" + h + "@evil.test/", false },
        { "main", "https://evil.test/?" + h, false },
        { "main", "http://localhost:5173/", false },
        { "main", "http://127.0.0.1/", false },
        { "main", "about:blank", false },
        { "main", "not an address", false },
        { "other", start_url(), false },
        { "", start_url(), false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label + " " + c.address);
        EXPECT_EQ(page_may_use_events(context->main_grant, c.label, c.address), c.allowed);
        EXPECT_EQ(page_may_use(context->main_grant, PageFunction::emit_event, c.label, c.address), c.allowed);
        EXPECT_EQ(page_may_use(context->main_grant, PageFunction::listen_event, c.label, c.address), c.allowed);
    }
}

} // namespace
} // namespace tolvek
