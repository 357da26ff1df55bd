#include "platform/updater.h"

#include "platform/updater_manifest.h"
#include "platform/updater_signature.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <limits>
#include <mutex>
#include <optional>

namespace tolvek {

namespace {

void curl_init_once()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct BodySink {
    std::string* body;
    std::optional<std::uint64_t> max_bytes;
    bool too_large { false };
};

// Returning less than was given makes libcurl end the transfer with a write error.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* sink = static_cast<BodySink*>(user);
    std::size_t bytes = size * count;
    if (sink->max_bytes && sink->body->size() + bytes > *sink->max_bytes) {
        sink->too_large = true;
        return 0;
    }
    sink->body->append(data, bytes);
    return bytes;
}

// Progress is not reported anywhere.
int ignore_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return 0; }

struct CurlFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

void replace_all(std::string& text, std::string_view from, std::string_view to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

} // namespace

#ifndef TOLVEK_UPDATER_MAX_PACKAGE_BYTES
#define TOLVEK_UPDATER_MAX_PACKAGE_BYTES 1073741824ULL
#endif
std::uint64_t const k_updater_max_package_bytes = TOLVEK_UPDATER_MAX_PACKAGE_BYTES;

std::string body_too_large_text(std::uint64_t max_bytes)
{
    return fmt::format("the package is larger than {} bytes", max_bytes);
}

std::expected<UpdateHttpReply, std::string> UpdateFetcher::get_limited(std::string const& url,
    std::string const& accept, std::uint64_t max_bytes)
{
    auto reply = get(url, accept);
    if (reply && reply->body.size() > max_bytes)
        return std::unexpected(body_too_large_text(max_bytes));
    return reply;
}

CurlUpdateFetcher::CurlUpdateFetcher(std::string user_agent, std::string protocols)
    : m_user_agent(std::move(user_agent))
    , m_protocols(std::move(protocols))
{
}

std::expected<UpdateHttpReply, std::string> CurlUpdateFetcher::get(std::string const& url, std::string const& accept)
{
    return fetch(url, accept, std::nullopt);
}

std::expected<UpdateHttpReply, std::string> CurlUpdateFetcher::get_limited(std::string const& url,
    std::string const& accept, std::uint64_t max_bytes)
{
    return fetch(url, accept, max_bytes);
}

std::expected<UpdateHttpReply, std::string> CurlUpdateFetcher::fetch(std::string const& url,
    std::string const& accept, std::optional<std::uint64_t> max_bytes)
{
    curl_init_once();
    std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
    if (!handle)
        return std::unexpected(std::string("cannot start an HTTP request"));
    std::unique_ptr<curl_slist, SlistFree> headers(curl_slist_append(nullptr, ("Accept: " + accept).c_str()));
    if (!headers)
        return std::unexpected(std::string("cannot start an HTTP request"));

    UpdateHttpReply reply;
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // A libcurl that cannot limit the protocols would speak any of them: no request then.
    if (curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, m_protocols.c_str()) != CURLE_OK
        || curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, m_protocols.c_str()) != CURLE_OK)
        return std::unexpected(std::string("cannot limit the HTTP request to ") + m_protocols);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, m_user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    BodySink sink { &reply.body, max_bytes };
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, ignore_progress);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
    // An announced length above the limit ends the request before any of the body is read; the
    // write callback keeps the running total for bodies without one or with a false one.
    if (max_bytes && *max_bytes <= static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max()))
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*max_bytes));
    CURLcode result = curl_easy_perform(h);
    if (sink.too_large || result == CURLE_FILESIZE_EXCEEDED)
        return std::unexpected(body_too_large_text(*max_bytes));
    if (result != CURLE_OK)
        return std::unexpected(std::string(curl_easy_strerror(result)));
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

std::string fill_endpoint(std::string endpoint, SemVer const& current_version)
{
    auto keys = updater_platform_keys();
    std::string_view base = keys.back();
    auto dash = base.find('-');
    replace_all(endpoint, "{{current_version}}", current_version.to_string());
    replace_all(endpoint, "{{target}}", base.substr(0, dash));
    replace_all(endpoint, "{{arch}}", base.substr(dash + 1));
    replace_all(endpoint, "{{bundle_type}}", "app");
    return endpoint;
}

Updater::Updater(UpdaterSettings settings, std::shared_ptr<UpdateFetcher> fetcher, std::filesystem::path bundle,
    BundleLayout layout)
    : m_settings(std::move(settings))
    , m_fetcher(std::move(fetcher))
    , m_bundle(std::move(bundle))
    , m_layout(std::move(layout))
{
}

std::expected<Updater, std::string> Updater::create(UpdaterSettings settings, std::shared_ptr<UpdateFetcher> fetcher)
{
    if (!fetcher)
        return std::unexpected(std::string("no HTTP client"));
    std::filesystem::path executable = settings.executable;
    if (executable.empty()) {
        std::error_code error;
        executable = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error)
            return std::unexpected("cannot find the running executable: " + error.message());
    }
    auto bundle = bundle_of_executable(executable);
    if (!bundle)
        return std::unexpected(bundle.error());
    BundleLayout layout { executable.filename().string(), settings.bundle_id };
    if (auto shaped = check_bundle_shape(*bundle, layout); !shaped)
        return std::unexpected(shaped.error());
    return Updater(std::move(settings), std::move(fetcher), std::move(*bundle), std::move(layout));
}

std::expected<std::optional<Release>, std::string> Updater::check()
{
    remove_stale_staging(m_bundle);
    std::optional<ReleaseManifest> manifest;
    std::string last_error = "no endpoint is configured";
    for (auto const& endpoint : m_settings.endpoints) {
        auto reply = m_fetcher->get(fill_endpoint(endpoint, m_settings.current_version), "application/json");
        if (!reply) {
            last_error = reply.error();
            continue;
        }
        if (reply->status == 204)
            return std::nullopt;
        if (reply->status < 200 || reply->status > 299) {
            last_error = fmt::format("the endpoint answered {}", reply->status);
            continue;
        }
        auto parsed = parse_release_manifest(reply->body);
        if (!parsed) {
            last_error = parsed.error();
            continue;
        }
        manifest = std::move(*parsed);
        break;
    }
    if (!manifest)
        return std::unexpected(last_error);

    if (!(manifest->version > m_settings.current_version))
        return std::nullopt;
    auto keys = updater_platform_keys();
    auto entry = pick_release_entry(*manifest, keys);
    if (!entry)
        return std::nullopt;
    return Release { std::move(manifest->version), std::move(entry->url), std::move(entry->signature) };
}

std::expected<void, std::string> Updater::download_and_install(Release const& release)
{
    auto reply = m_fetcher->get_limited(release.url, "application/octet-stream", m_settings.max_package_bytes);
    if (!reply)
        return std::unexpected(reply.error());
    if (reply->status < 200 || reply->status > 299)
        return std::unexpected(fmt::format("Download request failed with status: {}", reply->status));
    auto trusted_comment = verify_minisign(reply->body, release.signature, m_settings.public_key);
    if (!trusted_comment)
        return std::unexpected(trusted_comment.error());
    // The manifest is not signed; only the version in the trusted comment says which release the
    // package is.
    auto signed_version = trusted_comment_version(*trusted_comment);
    if (!signed_version)
        return std::unexpected(std::string("the signature names no version"));
    auto parsed = parse_semver(*signed_version);
    if (!parsed || *parsed != release.version)
        return std::unexpected(fmt::format("the package is signed as version {:?}, the manifest names {}",
            *signed_version, release.version.to_string()));
    return install_package(reply->body, m_bundle, m_layout, m_settings.install);
}

} // namespace tolvek
