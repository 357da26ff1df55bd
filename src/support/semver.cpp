/*
 * Parses semantic version strings into three numeric fields plus pre-release and build identifier
 * lists, orders versions, and prints them back. Parsing takes the build part after the first '+',
 * then the pre-release after the first '-' of what remains, then requires exactly three
 * dot-separated numbers. Numbers stay as digit strings and are compared by value without
 * converting them, so fields of any length never overflow.
 */
#include "support/semver.h"

#include <algorithm>

namespace tolvek {
namespace {

bool is_digits(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

bool is_numeric_without_leading_zero(std::string_view s)
{
    return is_digits(s) && (s.size() == 1 || s[0] != '0');
}

// Numeric comparison of decimal digit strings of any length; leading zeros break ties only.
std::strong_ordering compare_numbers(std::string_view a, std::string_view b)
{
    // Leading zeros are stripped, and an all-zero string becomes empty. Length then decides: "100"
    // has three digits and "99" two, so 100 ranks higher.
    auto const strip = [](std::string_view s) {
        auto const first = s.find_first_not_of('0');
        return first == std::string_view::npos ? std::string_view {} : s.substr(first);
    };
    auto const sa = strip(a), sb = strip(b);
    if (auto c = sa.size() <=> sb.size(); c != 0)
        return c;
    if (auto c = sa.compare(sb) <=> 0; c != 0)
        return c;
    // Equal values differ only by leading zeros, e.g. "07" against "7", which can occur in build
    // identifiers. The raw compare puts "07" first.
    return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifiers(std::vector<std::string> const& a, std::vector<std::string> const& b)
{
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        // A numeric identifier ranks below an alphanumeric one; two alphanumeric ones compare
        // bytewise.
        bool const na = is_digits(a[i]), nb = is_digits(b[i]);
        std::strong_ordering c = std::strong_ordering::equal;
        if (na && nb)
            c = compare_numbers(a[i], b[i]);
        else if (na != nb)
            c = na ? std::strong_ordering::less : std::strong_ordering::greater;
        else
            c = a[i].compare(b[i]) <=> 0;
        if (c != 0)
            return c;
    }
    // When one list is a prefix of the other, the longer ranks higher: alpha < alpha.1.
    return a.size() <=> b.size();
}

std::optional<std::vector<std::string>> split_identifiers(std::string_view text, bool pre_release)
{
    std::vector<std::string> out;
    while (true) {
        auto const dot = text.find('.');
        auto const part = text.substr(0, dot);
        // An empty part, as in "1.0.0-" or "a..b", fails here.
        if (!is_identifier(part))
            return std::nullopt;
        // Only pre-release numbers may not have leading zeros: "01" is refused, while "0" and "0a"
        // pass.
        if (pre_release && is_digits(part) && !is_numeric_without_leading_zero(part))
            return std::nullopt;
        out.emplace_back(part);
        if (dot == std::string_view::npos)
            return out;
        text.remove_prefix(dot + 1);
    }
}

std::string join(std::vector<std::string> const& parts)
{
    std::string out;
    for (auto const& p : parts) {
        if (!out.empty())
            out += '.';
        out += p;
    }
    return out;
}

} // namespace

std::optional<SemVer> parse_semver(std::string_view text)
{
    SemVer v;
    auto const plus = text.find('+');
    if (plus != std::string_view::npos) {
        auto build = split_identifiers(text.substr(plus + 1), false);
        if (!build)
            return std::nullopt;
        v.build = std::move(*build);
        text = text.substr(0, plus);
    }
    // The '+' part is already cut off, so hyphens inside build identifiers cannot be taken for the
    // pre-release dash.
    auto const dash = text.find('-');
    if (dash != std::string_view::npos) {
        auto pre = split_identifiers(text.substr(dash + 1), true);
        if (!pre)
            return std::nullopt;
        v.pre_release = std::move(*pre);
        text = text.substr(0, dash);
    }
    std::string* fields[] = {&v.major, &v.minor, &v.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        auto const dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos))
            return std::nullopt;
        auto const part = text.substr(0, dot);
        if (!is_numeric_without_leading_zero(part))
            return std::nullopt;
        *fields[i] = std::string(part);
        text = i < 2 ? text.substr(dot + 1) : std::string_view {};
    }
    return v;
}

std::strong_ordering operator<=>(SemVer const& a, SemVer const& b)
{
    if (auto c = compare_numbers(a.major, b.major); c != 0)
        return c;
    if (auto c = compare_numbers(a.minor, b.minor); c != 0)
        return c;
    if (auto c = compare_numbers(a.patch, b.patch); c != 0)
        return c;
    // A version without a pre-release ranks above any pre-release of the same numbers: 1.0.0-rc.1
    // < 1.0.0.
    if (a.pre_release.empty() != b.pre_release.empty())
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (auto c = compare_identifiers(a.pre_release, b.pre_release); c != 0)
        return c;
    // Build identifiers also count, so 1.0.0+a and 1.0.0+b differ and are ordered by the
    // identifier rules.
    return compare_identifiers(a.build, b.build);
}

std::string SemVer::to_string() const
{
    std::string out = major + '.' + minor + '.' + patch;
    if (!pre_release.empty())
        out += '-' + join(pre_release);
    if (!build.empty())
        out += '+' + join(build);
    return out;
}

} // namespace tolvek
