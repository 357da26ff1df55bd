#pragma once

// The application context: the compiled-in configuration turned into what the window shell is
// built from. Built once per process before the application exists, then read-only (safe to read
// from any thread).
//
// Failure: the only possible faults are broken build invariants (a version that is not a semantic
// version, a capability that is missing, names an unknown permission or has a remote pattern that
// does not parse). build_app_context() reports them as an error text; the start-up code ends the
// process with status 101 through build_app_context_or_exit().

#include "support/semver.h"
#include "support/url.h"
#include "support/url_pattern.h"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvek {

inline constexpr std::string_view MAIN_CAPABILITY = "main-capability";
inline constexpr int INTERNAL_FAULT_EXIT_STATUS = 101;

// One capability as written in the configuration.
struct CapabilityConfig {
    std::string identifier;
    std::vector<std::string> windows; // window label patterns ("*" matches any run of characters)
    std::vector<std::string> webviews;
    bool local = false; // the app's own pages (served from the embedded web assets)
    std::vector<std::string> remote_urls; // URL pattern constructor strings
    std::vector<std::string> permissions; // "event:emit", "event:listen"
};

// The configuration record, as compiled in (see config/app.json).
struct AppConfig {
    std::string app_host;
    std::string product_name;
    std::string version; // text; parsed into PackageInfo::version
    std::string identifier; // bundle identifier
    std::string package_name;
    std::string package_description;
    std::vector<std::string> package_authors;
    bool inject_page_api = true;
    std::vector<std::string> capability_references;
    std::vector<std::string> icons;
    std::string default_window_icon_path;
    std::vector<std::string> external_binaries;
    std::string minimum_system_version;
    std::string architecture;
    bool hardened_runtime = true;
    std::vector<std::pair<std::string, bool>> entitlements;
    std::vector<std::string> deep_link_schemes;
    std::vector<std::string> updater_endpoints;
    std::string updater_pubkey; // base64 of a minisign public-key file
    std::string updater_windows_install_mode;
    std::vector<CapabilityConfig> capabilities;
};

// The unchecked input of build_app_context_from (tests feed broken ones).
using RawAppConfig = AppConfig;

struct PackageInfo {
    std::string name; // product name
    SemVer version;
    std::string authors; // joined with ", " when there are several
    std::string description;
    std::string package_name;
};

struct WindowIcon {
    unsigned width = 0;
    unsigned height = 0;
    std::span<unsigned char const> rgba; // width * height * 4 bytes, straight alpha, rows top first
};

struct WebAsset {
    std::string_view path;
    std::string_view mime_type;
    std::span<unsigned char const> bytes;
};

// What a page may call through the page-side API.
enum class PageFunction {
    emit_event,
    listen_event,
};

// A capability worked out for enforcement: which windows, which pages, which functions.
class CapabilityGrant {
public:
    CapabilityGrant() = default;
    CapabilityGrant(std::string identifier, std::vector<std::string> window_patterns, bool local,
        std::vector<UrlPattern> remote, std::vector<PageFunction> functions);

    std::string const& identifier() const { return m_identifier; }
    std::vector<std::string> const& window_patterns() const { return m_window_patterns; }
    bool local_pages() const { return m_local; }
    std::vector<UrlPattern> const& remote_patterns() const { return m_remote; }
    std::vector<PageFunction> const& functions() const { return m_functions; }

    bool grants(PageFunction function) const;
    bool covers_window(std::string_view window_label) const;

    // A call from a page at `page_address` in the window `window_label`.
    bool allows_remote_page(PageFunction function, std::string_view window_label, Url const& page_address) const;
    // A call from one of the app's own local pages in the window `window_label`.
    bool allows_local_page(PageFunction function, std::string_view window_label) const;

private:
    std::string m_identifier;
    std::vector<std::string> m_window_patterns;
    bool m_local = false;
    std::vector<UrlPattern> m_remote;
    std::vector<PageFunction> m_functions;
};

struct AppContext {
    AppConfig config;
    PackageInfo package;
    WindowIcon default_window_icon;
    std::vector<WebAsset> web_assets; // empty: every page comes from the app host
    CapabilityGrant main_grant; // the resolved grant of main-capability

    // The embedded asset for a path of the app's own origin, or nullptr (always, here).
    WebAsset const* find_web_asset(std::string_view path) const;
};

// The configuration as compiled into this program.
AppConfig compiled_app_config();

std::expected<AppContext, std::string> build_app_context_from(RawAppConfig const& raw);
std::expected<AppContext, std::string> build_app_context();

// The program's start-up step: builds the context on a thread of its own with an 8 MiB stack and
// waits for it. A thread that cannot be started, or a broken build invariant, writes the fault to
// standard error and ends the process with status 101.
AppContext build_app_context_or_exit(RawAppConfig const& raw = compiled_app_config());

} // namespace tolvek
