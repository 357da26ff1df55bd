#include "main/navigation_guard.h"

#include "main/start_url.h"

namespace tolvek {

NavigationVerdict classify_navigation(Url const& target)
{
    auto const scheme = target.scheme();
    // The parser has lower-cased the scheme and the host of http(s) addresses and dropped a
    // default port, so byte comparisons are exact here.
    if (scheme == "https" && target.hostname() == app_host() && target.port().empty())
        return NavigationVerdict::Stay;
    if (scheme == "http" && (target.hostname() == "localhost" || target.hostname() == "127.0.0.1"))
        return NavigationVerdict::Stay;
    if (scheme == "http" || scheme == "https" || scheme == "tel" || scheme == "mailto")
        return NavigationVerdict::OpenExternally;
    return NavigationVerdict::Refuse;
}

bool allow_navigation(ShellHandle& shell, Url const& target)
{
    switch (classify_navigation(target)) {
    case NavigationVerdict::Stay:
        return true;
    case NavigationVerdict::OpenExternally:
        // Whether the default handler could be started does not change the answer.
        (void)shell.open_url(target.href());
        return false;
    case NavigationVerdict::Refuse:
        return false;
    }
    return false;
}

} // namespace tolvek
