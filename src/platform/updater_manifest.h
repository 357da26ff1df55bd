#pragma once

// The release manifest served at the updater endpoint, and the choice of this build's package in
// it. Pure functions, callable from any thread; they never throw.
//
// The manifest is a JSON object: `version` (or `name` in its place: a semantic version, any
// number of leading "v" removed), optional `notes` (text) and `pub_date` (an RFC 3339 date-time),
// and either `platforms` (platform key -> {`url`, `signature`}) or a top-level `url` and
// `signature` for every platform. A missing or unparsable version, `version` together with `name`,
// a bad date or an entry without `url` or `signature` makes the whole manifest invalid, and so
// does any of the manifest's own keys given twice: a top-level key above (`url` and `signature`
// also beside `platforms`), a platform key, or `url` or `signature` in any entry, whether or not
// this build reads it. Other members are ignored, names given twice inside them included.

#include "support/semver.h"

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

struct ReleaseEntry {
    std::string url;       // address of the package
    std::string signature; // base64 of a minisign signature file
};

struct ReleaseManifest {
    SemVer version;
    // When present, the top-level url and signature are not looked at.
    std::optional<std::map<std::string, ReleaseEntry>> platforms;
    std::optional<ReleaseEntry> everywhere; // set only when platforms is absent
};

std::expected<ReleaseManifest, std::string> parse_release_manifest(std::string_view json_text);

// The first of `keys` present in `platforms`, or the top-level entry when there is no `platforms`
// object; none when nothing fits.
std::optional<ReleaseEntry> pick_release_entry(ReleaseManifest const& manifest, std::span<std::string const> keys);

// This build's platform keys, most specific first: "<system>-<processor>-app", "<system>-<processor>".
std::vector<std::string> updater_platform_keys();

// RFC 3339 date-time ("2026-12-16T13:39:22.5+01:00"), calendar and clock ranges checked.
bool is_rfc3339_date_time(std::string_view text);

} // namespace tolvek
