#pragma once

// The self-updater facility: asks the release endpoint whether a newer release exists, downloads
// its package, checks the package's minisign signature against the configured public key and
// replaces the running app bundle with it (see updater_manifest.h, updater_signature.h and
// updater_package.h for the formats and the install).
//
// An Updater is made once per update run and used from one thread at a time; every call blocks
// on the network or the disk. Nothing is shown or logged; errors are texts for the caller to drop
// or report. No package is installed before its signature checks out, and nothing from a package
// is ever run.

#include "platform/updater_package.h"
#include "support/semver.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvek {

struct UpdateHttpReply {
    long status { 0 };
    std::string body;
};

// What one GET may cost. A body longer than `max_bytes`, no byte (of the head or the body) for
// `stall`, or a whole transfer, connecting included, longer than `deadline` ends it with an error.
struct TransferLimits {
    std::uint64_t max_bytes;
    std::chrono::milliseconds stall;
    std::chrono::milliseconds deadline;
};

// One GET at a time. The facility's only door to the network.
class UpdateFetcher {
public:
    virtual ~UpdateFetcher() = default;
    // The whole body is held in memory; a fetcher keeps to `limits` while it reads, so that no
    // answer can take more memory or time than they allow. The error is the transport's text.
    virtual std::expected<UpdateHttpReply, std::string> get(std::string const& url, std::string const& accept,
        TransferLimits const& limits) = 0;
};

// The build's limit on the size of an update package (the TOLVEK_UPDATER_MAX_PACKAGE_BYTES setting).
extern std::uint64_t const k_updater_max_package_bytes;

// The limits of the two requests of an update run. Both end after 30 s without a byte, which
// only a dead connection or server shows (a slow line still brings bytes). The manifest, a
// short JSON text, may not pass 1 MiB nor take more than 60 s. The package may take as long as
// the package limit needs at 64 KiB/s (about 0.5 Mbit/s), and never less than 10 minutes: for
// the default 1 GiB limit that is 16,384 s, about 4.5 hours.
extern TransferLimits const k_manifest_limits;
extern TransferLimits const k_package_limits;

// The error texts of a body that passed its limit, of a stall and of a transfer past its deadline.
std::string body_too_large_text(std::uint64_t max_bytes);
std::string stalled_text(std::chrono::milliseconds stall);
std::string past_deadline_text(std::chrono::milliseconds deadline);

// libcurl: redirects followed (at most 10), and only the given protocols for the first request
// and for every redirect. The product uses "https"; plain http exists only for tests, which build
// their own fetcher. An announced Content-Length above the limit ends the request before any of
// the body is read. The body's buffer is reserved once, at its first byte, for the announced
// length or else for the whole limit, and never grows: a body that would pass it ends the
// transfer, so a refused download holds at most the limit plus the one read chunk (16 KiB)
// handed over at a time. Reserving only claims address space; memory is taken as bytes arrive.
class CurlUpdateFetcher final : public UpdateFetcher {
public:
    explicit CurlUpdateFetcher(std::string user_agent, std::string protocols = "https");
    std::expected<UpdateHttpReply, std::string> get(std::string const& url, std::string const& accept,
        TransferLimits const& limits) override;

private:
    std::string m_user_agent;
    std::string m_protocols;
};

struct UpdaterSettings {
    std::vector<std::string> endpoints; // release manifest addresses, tried in order
    std::string public_key;             // base64 of a minisign public-key file
    SemVer current_version;
    std::filesystem::path executable;   // the running program; empty means /proc/self/exe
    InstallOptions install;
    std::string bundle_id {};           // names the bundle's files under share/ (see updater_package.h)
    // What the manifest request and the package download may cost; tests shorten them.
    TransferLimits manifest_limits { k_manifest_limits };
    TransferLimits package_limits { k_package_limits };
};

struct Release {
    SemVer version;
    std::string url;
    std::string signature;
};

class Updater {
public:
    // Works out the bundle of the running program; fails when there is none of a usable shape.
    static std::expected<Updater, std::string> create(UpdaterSettings settings, std::shared_ptr<UpdateFetcher> fetcher);

    std::filesystem::path const& bundle() const { return m_bundle; }

    // Removes what earlier runs left beside the bundle (see install_package) before asking.
    // None when the endpoint answers 204, or names no release newer than the running version, or
    // no package for this platform. An error when no endpoint gave a readable manifest.
    std::expected<std::optional<Release>, std::string> check();

    // Downloads the package, verifies it and installs it over the bundle. The signature's trusted
    // comment must name the release's version (a "version:<semver>" field equal to the manifest's
    // version), so that an old signed package cannot be offered under a newer manifest version.
    std::expected<void, std::string> download_and_install(Release const& release);

private:
    Updater(UpdaterSettings settings, std::shared_ptr<UpdateFetcher> fetcher, std::filesystem::path bundle,
        BundleLayout layout);

    UpdaterSettings m_settings;
    std::shared_ptr<UpdateFetcher> m_fetcher;
    std::filesystem::path m_bundle;
    BundleLayout m_layout;
};

// The endpoint with its placeholders filled in: {{current_version}}, {{target}} (the system word,
// "linux"), {{arch}} (the processor word) and {{bundle_type}} ("app").
std::string fill_endpoint(std::string endpoint, SemVer const& current_version);

} // namespace tolvek
