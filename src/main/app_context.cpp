/*
 * Builds the application context from the compiled configuration. Generated constants are copied
 * into owned settings, then checked and turned into package details, a default window icon and the
 * main capability grant. build_app_context_from parses the version and resolves MAIN_CAPABILITY,
 * and either failure yields an error text instead of a context. CapabilityGrant then answers
 * whether a page function is allowed for a window label, on a local page or at a remote address.
 * build_app_context_or_exit runs the build on a thread with an 8 MiB stack and ends the process on
 * any failure.
 */
#include "main/app_context.h"

#include <config/app_config_data.h>

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <fmt/format.h>

namespace tolvek {
namespace {

template <class Array>
std::vector<std::string> strings(Array const& values)
{
    // Both overloads copy generated string views into owned strings, so the configuration holds
    // its own text; the second takes a pointer and a count instead of an array.
    return std::vector<std::string>(values.begin(), values.end());
}

std::vector<std::string> strings(std::string_view const* values, std::size_t count)
{
    return std::vector<std::string>(values, values + count);
}

// '*' matches any run of characters; everything else matches itself.
bool glob_matches(std::string_view pattern, std::string_view text)
{
    // star remembers the last '*' seen and resume the text position it was tried at; on a mismatch
    // the star absorbs one more character. For "a*c" against "abbc": the '*' first matches
    // nothing, 'b' fails against 'c', resume moves to 2 and then 3, and 'c' matches.
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    // Stars left at the end of the pattern match the empty rest, so "main*" matches "main".
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

std::expected<PageFunction, std::string> page_function(std::string_view permission)
{
    // Only these two permission texts are known. Any other fails the whole grant, naming the text.
    if (permission == "event:emit")
        return PageFunction::emit_event;
    if (permission == "event:listen")
        return PageFunction::listen_event;
    return std::unexpected(fmt::format("unknown permission \"{}\"", permission));
}

std::expected<CapabilityGrant, std::string> resolve_grant(AppConfig const& config, std::string_view id)
{
    // A capability must be both referenced by the configuration and defined in it. Either absence
    // is an error naming the id.
    if (std::find(config.capability_references.begin(), config.capability_references.end(), id)
        == config.capability_references.end())
        return std::unexpected(fmt::format("the configuration does not reference the capability {}", id));
    // If several capabilities share an identifier, the first one is used.
    auto const cap = std::find_if(config.capabilities.begin(), config.capabilities.end(),
        [&](CapabilityConfig const& c) { return c.identifier == id; });
    if (cap == config.capabilities.end())
        return std::unexpected(fmt::format("the capability {} is missing", id));

    std::vector<UrlPattern> remote;
    for (auto const& text : cap->remote_urls) {
        auto pattern = UrlPattern::parse(text);
        // The first invalid pattern or unknown permission stops resolution, so no partial grant is
        // ever returned.
        if (!pattern)
            return std::unexpected(fmt::format("capability {}: the remote pattern \"{}\" is not a valid URL pattern: {}", id, text, pattern.error()));
        remote.push_back(std::move(*pattern));
    }
    std::vector<PageFunction> functions;
    for (auto const& permission : cap->permissions) {
        auto function = page_function(permission);
        if (!function)
            return std::unexpected(fmt::format("capability {}: {}", id, function.error()));
        functions.push_back(*function);
    }
    return CapabilityGrant(cap->identifier, cap->windows, cap->local, std::move(remote), std::move(functions));
}

std::string join(std::vector<std::string> const& parts, std::string_view separator)
{
    std::string out;
    for (auto const& part : parts) {
        // The separator is added only once out is non-empty, so empty leading parts add none: {"",
        // "a"} gives "a", while {"a", "", "b"} gives "a, , b".
        if (!out.empty())
            out += separator;
        out += part;
    }
    return out;
}

} // namespace

CapabilityGrant::CapabilityGrant(std::string identifier, std::vector<std::string> window_patterns, bool local,
    std::vector<UrlPattern> remote, std::vector<PageFunction> functions)
    : m_identifier(std::move(identifier))
    , m_window_patterns(std::move(window_patterns))
    , m_local(local)
    , m_remote(std::move(remote))
    , m_functions(std::move(functions))
{
}

bool CapabilityGrant::grants(PageFunction function) const
{
    // This is a linear search, and duplicate functions in the list change nothing.
    return std::find(m_functions.begin(), m_functions.end(), function) != m_functions.end();
}

bool CapabilityGrant::covers_window(std::string_view window_label) const
{
    return std::any_of(m_window_patterns.begin(), m_window_patterns.end(),
        [&](std::string const& pattern) { return glob_matches(pattern, window_label); });
}

bool CapabilityGrant::allows_remote_page(PageFunction function, std::string_view window_label, Url const& page_address) const
{
    // A remote page needs all three: the function granted, a window pattern matching the label,
    // and at least one remote pattern matching the address. An empty remote list therefore allows
    // no remote page.
    return grants(function) && covers_window(window_label)
        && std::any_of(m_remote.begin(), m_remote.end(), [&](UrlPattern const& p) { return p.matches(page_address); });
}

bool CapabilityGrant::allows_local_page(PageFunction function, std::string_view window_label) const
{
    // Local pages are judged by the local flag instead of the remote patterns.
    return m_local && grants(function) && covers_window(window_label);
}

WebAsset const* AppContext::find_web_asset(std::string_view path) const
{
    auto const it = std::find_if(web_assets.begin(), web_assets.end(), [&](WebAsset const& a) { return a.path == path; });
    // The pointer points into web_assets and is valid only while that vector is unchanged. The
    // first asset whose path matches exactly wins.
    return it == web_assets.end() ? nullptr : &*it;
}

AppConfig compiled_app_config()
{
    namespace c = tolvek::config;
    AppConfig config;
    config.app_host = c::APP_HOST;
    config.product_name = c::PRODUCT_NAME;
    config.version = c::VERSION;
    config.identifier = c::BUNDLE_IDENTIFIER;
    config.package_name = c::PACKAGE_NAME;
    config.package_description = c::PACKAGE_DESCRIPTION;
    config.package_authors = strings(c::PACKAGE_AUTHORS);
    config.inject_page_api = c::INJECT_PAGE_API;
    config.capability_references = strings(c::CAPABILITY_REFERENCES);
    config.icons = strings(c::BUNDLE_ICONS);
    config.default_window_icon_path = c::DEFAULT_WINDOW_ICON_PATH;
    config.external_binaries = strings(c::EXTERNAL_BINARIES);
    config.minimum_system_version = c::MINIMUM_SYSTEM_VERSION;
    config.architecture = c::ARCHITECTURE;
    config.hardened_runtime = c::HARDENED_RUNTIME;
    // Each entitlement keeps its value as generated, with only its name copied into a string.
    for (auto const& e : c::ENTITLEMENTS)
        config.entitlements.emplace_back(std::string(e.name), e.value);
    config.deep_link_schemes = strings(c::DEEP_LINK_SCHEMES);
    config.updater_endpoints = strings(c::UPDATER_ENDPOINTS);
    config.updater_pubkey = c::UPDATER_PUBKEY;
    config.updater_windows_install_mode = c::UPDATER_WINDOWS_INSTALL_MODE;
    for (auto const& cap : c::CAPABILITIES) {
        config.capabilities.push_back(CapabilityConfig {
            .identifier = std::string(cap.identifier),
            .windows = strings(cap.windows, cap.window_count),
            .webviews = strings(cap.webviews, cap.webview_count),
            .local = cap.local,
            .remote_urls = strings(cap.remote_urls, cap.remote_url_count),
            .permissions = strings(cap.permissions, cap.permission_count),
        });
    }
    return config;
}

std::expected<AppContext, std::string> build_app_context_from(RawAppConfig const& raw)
{
    // The version is checked before the grant, so an invalid version is the error reported even
    // when the capability is broken too.
    auto version = parse_semver(raw.version);
    if (!version)
        return std::unexpected(fmt::format("the version \"{}\" is not a semantic version", raw.version));
    auto grant = resolve_grant(raw, MAIN_CAPABILITY);
    if (!grant)
        return std::unexpected(grant.error());

    AppContext context;
    // The context keeps a full copy of the raw configuration alongside the derived fields.
    context.config = raw;
    context.package = PackageInfo {
        .name = raw.product_name,
        .version = std::move(*version),
        .authors = join(raw.package_authors, ", "),
        .description = raw.package_description,
        .package_name = raw.package_name,
    };
    // The icon bytes are not copied: rgba is a span over the generated array
    // config::DEFAULT_WINDOW_ICON_RGBA.
    context.default_window_icon = WindowIcon {
        .width = config::DEFAULT_WINDOW_ICON_WIDTH,
        .height = config::DEFAULT_WINDOW_ICON_HEIGHT,
        .rgba = std::span<unsigned char const>(config::DEFAULT_WINDOW_ICON_RGBA),
    };
    context.main_grant = std::move(*grant);
    return context;
}

std::expected<AppContext, std::string> build_app_context()
{
    return build_app_context_from(compiled_app_config());
}

namespace {

// 8 * 1024 * 1024 = 8388608 bytes, the "8MiB" named in the fault text below.
constexpr std::size_t CONTEXT_STACK_BYTES = 8 * 1024 * 1024;

[[noreturn]] void end_with_fault(std::string const& text)
{
    // std::_Exit skips destructors and atexit handlers, so both streams are flushed by hand before
    // leaving with INTERNAL_FAULT_EXIT_STATUS.
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(INTERNAL_FAULT_EXIT_STATUS);
}

// The caller and the build thread share this record without a lock. pthread_join orders the
// thread's writes before the caller reads them.
struct ContextJob {
    RawAppConfig const* raw;
    std::optional<AppContext> context;
    std::string error;
};

void* build_context_job(void* data)
{
    auto* job = static_cast<ContextJob*>(data);
    // Every exception is caught here: one escaping the thread's start routine would call
    // std::terminate without the fault text.
    try {
        auto built = build_app_context_from(*job->raw);
        if (built)
            job->context = std::move(*built);
        else
            job->error = built.error();
    } catch (std::exception const& e) {
        job->error = e.what();
    } catch (...) {
        job->error = "unknown fault";
    }
    return nullptr;
}

} // namespace

AppContext build_app_context_or_exit(RawAppConfig const& raw)
{
    ContextJob job { &raw, std::nullopt, {} };
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, CONTEXT_STACK_BYTES);
    pthread_t thread;
    // pthread_create returns its error number instead of setting errno, hence strerror(started).
    int const started = ::pthread_create(&thread, &attributes, build_context_job, &job);
    // Destroying the attributes does not affect a thread already created with them.
    pthread_attr_destroy(&attributes);
    if (started != 0)
        end_with_fault(std::string("unable to create thread with 8MiB stack: ") + std::strerror(started));
    ::pthread_join(thread, nullptr);
    // An empty context covers both a returned error and a caught exception, and job.error holds
    // the text in either case.
    if (!job.context)
        end_with_fault("the application context faulted during its creation: " + job.error);
    // The context is moved out of the job, which lives in this frame and is discarded on return.
    return std::move(*job.context);
}

} // namespace tolvek
