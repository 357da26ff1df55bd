/*
 * Reads a release manifest from JSON and picks the entry that applies to this platform. The text
 * is parsed once, and a parse callback flags any name given twice in the manifest's own objects.
 * The result is then checked field by field. The version comes from "version" or "name", with
 * leading 'v's dropped; notes must be text and pub_date an RFC 3339 date-time. The manifest
 * carries either a platforms map or one top-level url and signature. pick_release_entry searches
 * that map in the key order that updater_platform_keys returns.
 */
#include "platform/updater_manifest.h"

#include "support/outside_json.h"
#include "support/url.h"

#include <nlohmann/json.hpp>

#include <map>
#include <set>

namespace tolvek {

namespace {

using Json = nlohmann::json;

// The manifest's own keys: a second one of these makes the whole manifest invalid, whether or not
// this build reads it.
bool is_model_key(std::string_view name)
{
    // The seven names the top-level object is checked for; other top-level names may repeat.
    for (std::string_view key : { "version", "name", "notes", "pub_date", "platforms", "url", "signature" })
        if (name == key)
            return true;
    return false;
}

// nlohmann keeps the last of two members with one name, so the parse watches the objects of the
// manifest's data model for a name given twice: the manifest itself (its own keys), its
// `platforms` object (every platform key) and each entry in it (`url` and `signature`). Other
// members, and whatever they hold, may repeat names.
std::optional<Json> parse_refusing_duplicates(std::string_view text, bool& duplicate)
{
    enum class Scope { top, platforms, entry };
    struct Frame {
        Scope scope;
        std::set<std::string> names;
        // The newest name seen in this object; when a container opens, it tells whether that
        // container is the value of "platforms".
        std::string last_name;
    };
    // At most three watched objects are open at once; below them only the depth of the ignored
    // containers is counted, so deep nesting costs no memory here.
    std::vector<Frame> watched;
    // Counts the open containers that are not watched. While it is above zero, every event inside
    // them is ignored.
    std::size_t ignored_depth = 0;
    auto open_container = [&](bool is_object) {
        // Arrays are never watched, and neither is anything nested in an ignored container. A
        // platforms value given as an array is ignored here and refused later as "not an object".
        if (ignored_depth > 0 || (!watched.empty() && !is_object)) {
            ++ignored_depth;
            return;
        }
        // Only an object root starts the top frame; an array root is ignored, and the caller
        // refuses it.
        if (watched.empty()) {
            if (is_object)
                watched.push_back({ Scope::top, {}, {} });
            else
                ++ignored_depth;
            return;
        }
        Frame const& parent = watched.back();
        // For a document of the form {"platforms":{"linux-x86_64":{"url":…}}}, this opens the top,
        // platforms and entry frames in turn.
        if (parent.scope == Scope::top && parent.last_name == "platforms")
            watched.push_back({ Scope::platforms, {}, {} });
        else if (parent.scope == Scope::platforms)
            watched.push_back({ Scope::entry, {}, {} });
        else
            ++ignored_depth;
    };
    auto close_container = [&] {
        if (ignored_depth > 0)
            --ignored_depth;
        else if (!watched.empty())
            watched.pop_back();
    };
    // Only records what it sees and returns true for every event; the duplicate flag is read after
    // the parse.
    auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
        case Json::parse_event_t::object_start:
            open_container(true);
            break;
        case Json::parse_event_t::array_start:
            open_container(false);
            break;
        case Json::parse_event_t::object_end:
        case Json::parse_event_t::array_end:
            close_container();
            break;
        case Json::parse_event_t::key:
            if (ignored_depth == 0 && !watched.empty() && parsed.is_string()) {
                Frame& frame = watched.back();
                frame.last_name = parsed.get<std::string>();
                // Every name in platforms counts, along with the model keys at the top and url and
                // signature in an entry. A second "version" at the top sets duplicate.
                bool const counts = frame.scope == Scope::platforms
                    || (frame.scope == Scope::top && is_model_key(frame.last_name))
                    || (frame.scope == Scope::entry && (frame.last_name == "url" || frame.last_name == "signature"));
                if (counts && !frame.names.insert(frame.last_name).second)
                    duplicate = true;
            }
            break;
        default:
            break;
        }
        return true;
    };
    return parse_outside_json(text, watch);
}

// Absent and null are the same for optional members.
Json const* member(Json const& object, char const* name)
{
    // An absent member and a JSON null both give nullptr, so a null optional member is accepted as
    // absent.
    auto it = object.find(name);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

// Needs string url and signature members, and the url must pass parse_url. Other members of the
// entry are not read.
std::expected<ReleaseEntry, std::string> read_entry(Json const& object, std::string_view where)
{
    if (!object.is_object())
        return std::unexpected(std::string(where) + " is not an object");
    Json const* url = member(object, "url");
    Json const* signature = member(object, "signature");
    if (!url || !url->is_string())
        return std::unexpected(std::string(where) + " has no url");
    if (!signature || !signature->is_string())
        return std::unexpected(std::string(where) + " has no signature");
    auto address = url->get<std::string>();
    if (!parse_url(address))
        return std::unexpected(std::string(where) + " has an url that does not parse");
    return ReleaseEntry { std::move(address), signature->get<std::string>() };
}

// Reads exactly count ASCII digits starting at at. It fails when the text is too short or a
// character is not a digit: "12a" with a count of 3 fails at 'a'.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& out)
{
    if (at + count > text.size())
        return false;
    out = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

// month must be between 1 and 12. Gregorian leap rule: year 1900 has 28 days in month 2, and year
// 2000 has 29.
int days_in_month(int year, int month)
{
    static constexpr int days[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

} // namespace

// Needs the full form: date, 'T' or 't', time, an optional fraction and a required offset. Second
// 60 is allowed.
bool is_rfc3339_date_time(std::string_view t)
{
    int year, month, day, hour, minute, second;
    if (!digits(t, 0, 4, year) || t.size() < 19 || t[4] != '-' || !digits(t, 5, 2, month) || t[7] != '-'
        || !digits(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't') || !digits(t, 11, 2, hour) || t[13] != ':'
        || !digits(t, 14, 2, minute) || t[16] != ':' || !digits(t, 17, 2, second))
        return false;
    // The month range is tested before days_in_month is called, so days[month - 1] stays in
    // bounds.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59
        || second > 60)
        return false;
    std::size_t at = 19;
    if (at < t.size() && t[at] == '.') {
        std::size_t first = ++at;
        while (at < t.size() && t[at] >= '0' && t[at] <= '9')
            ++at;
        // A '.' must have at least one digit after it.
        if (at == first)
            return false;
    }
    // A time with no offset is refused.
    if (at == t.size())
        return false;
    if (t[at] == 'Z' || t[at] == 'z')
        return at + 1 == t.size();
    int offset_hour, offset_minute;
    // The offset must be exactly ±HH:MM with nothing after it, such as "+05:30".
    return (t[at] == '+' || t[at] == '-') && at + 6 == t.size() && digits(t, at + 1, 2, offset_hour)
        && t[at + 3] == ':' && digits(t, at + 4, 2, offset_minute) && offset_hour <= 23 && offset_minute <= 59;
}

std::expected<ReleaseManifest, std::string> parse_release_manifest(std::string_view json_text)
{
    bool duplicate = false;
    auto parsed = parse_refusing_duplicates(json_text, duplicate);
    if (!parsed)
        return std::unexpected(std::string("the manifest is not JSON"));
    Json const& root = *parsed;
    if (!root.is_object())
        return std::unexpected(std::string("the manifest is not an object"));
    // Checked after the root is known to be an object, so a non-object root is reported as such,
    // even with repeats.
    if (duplicate)
        return std::unexpected(std::string("the manifest gives one of its keys twice"));

    bool has_version = root.contains("version");
    bool has_name = root.contains("name");
    if (has_version && has_name)
        return std::unexpected(std::string("the manifest has both version and name"));
    if (!has_version && !has_name)
        return std::unexpected(std::string("the manifest has no version"));
    Json const& version_value = root.at(has_version ? "version" : "name");
    if (!version_value.is_string())
        return std::unexpected(std::string("the manifest's version is not text"));
    std::string_view version_text = version_value.get_ref<std::string const&>();
    // Every leading 'v' is dropped, so "vv1.2.3" parses as 1.2.3.
    while (version_text.starts_with('v'))
        version_text.remove_prefix(1);
    auto version = parse_semver(version_text);
    if (!version)
        return std::unexpected(std::string("the manifest's version is not a semantic version"));

    ReleaseManifest manifest { .version = std::move(*version), .platforms = {}, .everywhere = {} };

    if (Json const* notes = member(root, "notes"); notes && !notes->is_string())
        return std::unexpected(std::string("the manifest's notes are not text"));
    if (Json const* date = member(root, "pub_date")) {
        if (!date->is_string() || !is_rfc3339_date_time(date->get_ref<std::string const&>()))
            return std::unexpected(std::string("the manifest's pub_date is not an RFC 3339 date-time"));
    }

    // When platforms is present, every entry must be valid, including those for other platforms.
    // Without it, the top level must itself carry url and signature.
    if (Json const* platforms = member(root, "platforms")) {
        if (!platforms->is_object())
            return std::unexpected(std::string("the manifest's platforms is not an object"));
        // Keys are unique here because repeated platform names were already refused.
        std::map<std::string, ReleaseEntry> entries;
        for (auto const& [key, value] : platforms->items()) {
            auto entry = read_entry(value, "platform " + key);
            if (!entry)
                return std::unexpected(entry.error());
            entries.emplace(key, std::move(*entry));
        }
        manifest.platforms = std::move(entries);
    } else {
        auto entry = read_entry(root, "the manifest");
        if (!entry)
            return std::unexpected(entry.error());
        manifest.everywhere = std::move(*entry);
    }
    return manifest;
}

std::optional<ReleaseEntry> pick_release_entry(ReleaseManifest const& manifest, std::span<std::string const> keys)
{
    // Without platforms, the single top-level entry serves every platform.
    if (!manifest.platforms)
        return manifest.everywhere;
    // The first key in keys order that the map holds wins.
    for (auto const& key : keys) {
        auto it = manifest.platforms->find(key);
        if (it != manifest.platforms->end())
            return it->second;
    }
    return std::nullopt;
}

// The architecture is fixed at compile time. An unknown processor gives "linux-unknown", which a
// manifest can still name.
std::vector<std::string> updater_platform_keys()
{
#if defined(__x86_64__)
    std::string const base = "linux-x86_64";
#elif defined(__aarch64__)
    std::string const base = "linux-aarch64";
#elif defined(__i386__)
    std::string const base = "linux-i686";
#else
    std::string const base = "linux-unknown";
#endif
    return { base + "-app", base };
}

} // namespace tolvek
