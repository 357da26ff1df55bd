#pragma once

// Semantic versions (SemVer 2.0.0): parsing and a total order. Thread-safe.
//
// Order: major, minor and patch numerically; a version with a pre-release part below the same
// version without one; pre-release identifiers as SemVer orders them. Build metadata then
// counts as well: a version without it is below the same version with it, and build
// identifiers compare like pre-release identifiers (numeric ones by value, then by their text
// when only leading zeros differ). Two versions are equal only when every part is the same.
//
// Numbers have no size limit: they are kept as their decimal digits.

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

struct SemVer {
    std::string major; // decimal digits, no leading zero (except "0")
    std::string minor;
    std::string patch;
    std::vector<std::string> pre_release; // dot-separated identifiers
    std::vector<std::string> build;

    std::string to_string() const;

    bool operator==(SemVer const&) const = default;
};

std::strong_ordering operator<=>(SemVer const& a, SemVer const& b);

// The whole text must be a version: no "v" prefix, no white space.
std::optional<SemVer> parse_semver(std::string_view text);

} // namespace tolvek
