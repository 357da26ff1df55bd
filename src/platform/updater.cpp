/*
 * Fetches a release manifest and then a package over HTTP, verifies the package's minisign
 * signature and installs it over the bundle of the running program. CurlUpdateFetcher::get runs
 * one blocking libcurl request. Its body, header and progress callbacks share one Transfer record:
 * they fill the body and stop the request when it passes its size, stall or deadline limit, and
 * get turns the recorded reason into an error text. Updater::create finds and checks the bundle.
 * check tries the endpoints in order and returns a Release for this platform. download_and_install
 * takes that Release, verifies the package and installs it.
 */
#include "platform/updater.h"

#include "platform/updater_manifest.h"
#include "platform/updater_signature.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>

namespace tolvek {

namespace {

// Runs curl_global_init at most once per process, even when several threads make their first
// request at the same moment.
void curl_init_once()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Clock = std::chrono::steady_clock;

// State for one curl_easy_perform, shared by get and the three callbacks through a pointer. stop
// records which limit ended the transfer, so get can report it instead of libcurl's generic
// write-error or aborted-by-callback code.
struct Transfer {
    CURL* handle;
    std::string* body;
    TransferLimits limits;
    // Set when the request starts and on every header or body chunk; watch_stall measures silence
    // from here.
    Clock::time_point last_byte;
    // Becomes true only after body.reserve succeeds; from then on the capacity is the ceiling the
    // body may not pass.
    bool reserved { false };
    enum class Stop { none, too_large, longer_than_announced, no_memory, stalled } stop { Stop::none };
};

// Returning less than was given makes libcurl end the transfer with a write error.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t bytes = size * count;
    transfer.last_byte = Clock::now();
    std::string& body = *transfer.body;
    // Checked before reserving, so the first chunk obeys the limit too. For example, a 1 MiB
    // limit, 1,040,000 bytes held and a 16,384-byte chunk give 1,056,384, which is above
    // 1,048,576, so the transfer stops as too_large.
    if (body.size() + bytes > transfer.limits.max_bytes) {
        transfer.stop = Transfer::Stop::too_large;
        return 0;
    }
    if (!transfer.reserved) {
        // Reserved once: a string that grew by itself would copy into a buffer up to twice the
        // size while the old one is still held.
        curl_off_t announced = -1;
        // announced stays -1 when the server sent no Content-Length, and then the whole limit is
        // reserved. With a 5,000-byte announcement and a 1 MiB limit, 5,000 bytes are reserved.
        curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        std::uint64_t reserve = transfer.limits.max_bytes;
        if (announced >= 0 && static_cast<std::uint64_t>(announced) < reserve)
            reserve = static_cast<std::uint64_t>(announced);
        // The first chunk always fits, even when the announced length is smaller than that chunk.
        reserve = std::max<std::uint64_t>(reserve, bytes);
        try {
            // reserve can throw when the size cannot be allocated; any exception becomes no_memory
            // rather than escaping into libcurl.
            body.reserve(static_cast<std::size_t>(reserve));
            transfer.reserved = true;
        } catch (...) {
            transfer.stop = Transfer::Stop::no_memory;
            return 0;
        }
    }
    // The string is never allowed to reallocate, so once its capacity is full the body must have
    // passed its announced length; the limit itself was already checked above.
    if (body.size() + bytes > body.capacity()) {
        transfer.stop = Transfer::Stop::longer_than_announced;
        return 0;
    }
    // Fits in the reserved capacity, so this append never copies the buffer.
    body.append(data, bytes);
    return bytes;
}

// Header bytes count as progress for the stall watch. The callback returns the full size so that
// libcurl continues.
std::size_t note_header(char*, std::size_t size, std::size_t count, void* user)
{
    static_cast<Transfer*>(user)->last_byte = Clock::now();
    return size * count;
}

// libcurl calls this about once a second even when nothing arrives; a non-zero answer ends the
// transfer.
int watch_stall(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto& transfer = *static_cast<Transfer*>(user);
    // With a 30 s stall limit and the last byte 31 s ago, this returns 1 and get reports the stall
    // through stop.
    if (Clock::now() - transfer.last_byte < transfer.limits.stall)
        return 0;
    transfer.stop = Transfer::Stop::stalled;
    return 1;
}

// Deleters for unique_ptr, so every early return in get frees the easy handle and the header list.
struct CurlFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again.
void replace_all(std::string& text, std::string_view from, std::string_view to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

} // namespace

#ifndef TOLVEK_UPDATER_MAX_PACKAGE_BYTES
// 1,073,741,824 bytes (1 GiB); a build may define a different value.
#define TOLVEK_UPDATER_MAX_PACKAGE_BYTES 1073741824ULL
#endif
std::uint64_t const k_updater_max_package_bytes = TOLVEK_UPDATER_MAX_PACKAGE_BYTES;

namespace {

constexpr auto k_stall = std::chrono::seconds(30);
constexpr std::uint64_t k_slow_line_bytes_per_second = 64 * 1024;
constexpr auto k_shortest_package_deadline = std::chrono::seconds(600);

} // namespace

TransferLimits const k_manifest_limits { 1024 * 1024, k_stall, std::chrono::seconds(60) };
// The deadline is the package limit divided by 64 KiB/s, but at least 600 s. A 16 MiB limit gives
// 256 s, so the 600 s floor applies.
TransferLimits const k_package_limits { k_updater_max_package_bytes, k_stall,
    std::max<std::chrono::milliseconds>(k_shortest_package_deadline,
        std::chrono::seconds(TOLVEK_UPDATER_MAX_PACKAGE_BYTES / k_slow_line_bytes_per_second)) };

std::string body_too_large_text(std::uint64_t max_bytes)
{
    return fmt::format("the answer is larger than {} bytes", max_bytes);
}

std::string stalled_text(std::chrono::milliseconds stall)
{
    return fmt::format("no byte arrived for {} ms", stall.count());
}

std::string past_deadline_text(std::chrono::milliseconds deadline)
{
    return fmt::format("the transfer took longer than {} ms", deadline.count());
}

CurlUpdateFetcher::CurlUpdateFetcher(std::string user_agent, std::string protocols)
    : m_user_agent(std::move(user_agent))
    , m_protocols(std::move(protocols))
{
}

// Each call makes a new easy handle, so calls share no connection state. Error results come in a
// fixed order: first the reason a callback recorded, then libcurl's own size and timeout codes,
// then any other libcurl error. A reply with any HTTP status is returned, and the caller judges
// the status.
std::expected<UpdateHttpReply, std::string> CurlUpdateFetcher::get(std::string const& url,
    std::string const& accept, TransferLimits const& limits)
{
    curl_init_once();
    std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
    if (!handle)
        return std::unexpected(std::string("cannot start an HTTP request"));
    std::unique_ptr<curl_slist, SlistFree> headers(curl_slist_append(nullptr, ("Accept: " + accept).c_str()));
    if (!headers)
        return std::unexpected(std::string("cannot start an HTTP request"));

    // append_body writes into reply.body through transfer.body, so reply must outlive
    // curl_easy_perform.
    UpdateHttpReply reply;
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // A libcurl that cannot limit the protocols would speak any of them: no request then.
    if (curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, m_protocols.c_str()) != CURLE_OK
        || curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, m_protocols.c_str()) != CURLE_OK)
        return std::unexpected(std::string("cannot limit the HTTP request to ") + m_protocols);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // Keeps libcurl from using signals for its timeouts, which matters when other threads are
    // running.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, m_user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // Lives on this stack frame, and the callbacks get its address. This is sound because
    // curl_easy_perform returns only after the transfer ends.
    Transfer transfer { .handle = h, .body = &reply.body, .limits = limits, .last_byte = Clock::now() };
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, note_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, watch_stall);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    // Without this, libcurl never calls watch_stall, and the stall limit would not apply.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    // Clamped to the range from 1 to the largest long in ms, because 0 means no timeout to
    // libcurl. A deadline of 0 ms becomes 1 ms.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::chrono::milliseconds::rep>(1,
        std::min<std::chrono::milliseconds::rep>(limits.deadline.count(), std::numeric_limits<long>::max()))));
    // Lets libcurl refuse a Content-Length above the limit before reading any of the body. A limit
    // that curl_off_t cannot hold is left to append_body.
    if (limits.max_bytes <= static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max()))
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
    CURLcode result = curl_easy_perform(h);
    // Checked before result, because a callback's stop appears in result only as a generic
    // failure.
    switch (transfer.stop) {
    case Transfer::Stop::too_large:
        return std::unexpected(body_too_large_text(limits.max_bytes));
    case Transfer::Stop::longer_than_announced:
        return std::unexpected(std::string("the answer is longer than its Content-Length"));
    case Transfer::Stop::no_memory:
        return std::unexpected(std::string("no memory for the answer"));
    case Transfer::Stop::stalled:
        return std::unexpected(stalled_text(limits.stall));
    case Transfer::Stop::none:
        break;
    }
    if (result == CURLE_FILESIZE_EXCEEDED)
        return std::unexpected(body_too_large_text(limits.max_bytes));
    if (result == CURLE_OPERATION_TIMEDOUT)
        return std::unexpected(past_deadline_text(limits.deadline));
    if (result != CURLE_OK)
        return std::unexpected(std::string(curl_easy_strerror(result)));
    // Read only after a successful transfer; non-2xx codes still count as success here.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

// Uses the last platform key, such as "linux-x86_64", and splits it at its first dash: target
// becomes "linux" and arch becomes "x86_64".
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

// The executable comes from the settings, or else from the /proc/self/exe link. The bundle and its
// layout are derived from it and their shape is checked, so an Updater exists only for a usable
// bundle.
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
    // Runs before any request, so leftovers are cleared even when the check then fails.
    remove_stale_staging(m_bundle);
    auto keys = updater_platform_keys();
    std::optional<ReleaseManifest> manifest;
    std::string last_error = "no endpoint is configured";
    // Endpoints are tried in order. A transport error, a non-2xx status or an unreadable manifest
    // moves on to the next one, and only the last error is reported. With no endpoints, the error
    // is "no endpoint is configured".
    for (auto const& endpoint : m_settings.endpoints) {
        auto reply = m_fetcher->get(fill_endpoint(endpoint, m_settings.current_version), "application/json",
            m_settings.manifest_limits);
        if (!reply) {
            last_error = reply.error();
            continue;
        }
        // A 204 ends the check with no release, without trying the later endpoints.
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

    // Only a strictly newer version counts; an equal or older one gives no release.
    if (!(manifest->version > m_settings.current_version))
        return std::nullopt;
    // keys puts the "-app" key before the plain platform key, so an app-specific entry wins.
    auto entry = pick_release_entry(*manifest, keys);
    if (!entry)
        return std::nullopt;
    return Release { std::move(manifest->version), std::move(entry->url), std::move(entry->signature) };
}

std::expected<void, std::string> Updater::download_and_install(Release const& release)
{
    // The whole package is held in memory under package_limits. It is checked in order: status,
    // signature over the exact bytes, then the signed version. Only after all three does
    // install_package receive it.
    auto reply = m_fetcher->get(release.url, "application/octet-stream", m_settings.package_limits);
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
    // A signed version that does not parse fails the same way as one that differs; {:?} prints it
    // quoted and escaped.
    if (!parsed || *parsed != release.version)
        return std::unexpected(fmt::format("the package is signed as version {:?}, the manifest names {}",
            *signed_version, release.version.to_string()));
    return install_package(reply->body, m_bundle, m_layout, m_settings.install);
}

} // namespace tolvek
