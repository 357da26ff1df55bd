/*
 * Parses the page address and hands the decision to the grant's remote-page check, refusing any
 * address text that does not parse.
 */
#include "main/capability.h"

#include "support/url.h"

namespace tolvek {

bool page_may_use(CapabilityGrant const& grant, PageFunction function, std::string_view window_label,
    std::string_view page_address)
{
    auto url = parse_url(page_address);
    if (!url)
        return false;
    return grant.allows_remote_page(function, window_label, *url);
}

bool page_may_use_events(CapabilityGrant const& grant, std::string_view window_label, std::string_view page_address)
{
    auto url = parse_url(page_address);
    // Short-circuits: a failed parse or a refused emit skips the listen check.
    return url && grant.allows_remote_page(PageFunction::emit_event, window_label, *url)
        && grant.allows_remote_page(PageFunction::listen_event, window_label, *url);
}

} // namespace tolvek
