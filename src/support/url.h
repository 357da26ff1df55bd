#pragma once
// URL parsing and serialisation as the web platform does it: the WHATWG
// basic URL parser with base URLs, for special schemes (http, https, ws, wss,
// ftp, file) and every non-special scheme (opaque paths, opaque hosts).
//
// Contract: pure functions and value types, safe from any thread. Input is
// arbitrary bytes; invalid UTF-8 is decoded lossily (U+FFFD) first, so any
// byte string either parses or yields std::nullopt, never a crash.
// International domain names go through libidn2 (UTS #46, non-transitional).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

class Url {
public:
    // Serialisation and the URL API's getters. Getters that name a delimiter
    // include it ("https:", "?q", "#f") and give "" for an absent component.
    std::string href() const;
    std::string protocol() const { return m_scheme + ":"; }
    std::string const& username() const { return m_username; }
    std::string const& password() const { return m_password; }
    std::string host() const;
    std::string hostname() const { return m_host.value_or(std::string{}); }
    std::string port() const;
    std::string pathname() const;
    std::string search() const;
    std::string hash() const;
    // "scheme://host[:port]" for http(s), ws(s), ftp and blob: URLs wrapping
    // them; "null" for every other (opaque) origin.
    std::string origin() const;

    // Typed views.
    std::string const& scheme() const { return m_scheme; }
    std::optional<std::uint16_t> port_number() const { return m_port; }
    bool has_host() const { return m_host.has_value(); }
    bool is_special() const;
    bool has_opaque_path() const { return m_opaque_path; }
    std::optional<std::string> const& query() const { return m_query; }
    std::optional<std::string> const& fragment() const { return m_fragment; }

    bool operator==(Url const&) const = default;

private:
    friend class UrlParser;

    std::string m_scheme;
    std::string m_username;
    std::string m_password;
    std::optional<std::string> m_host; // serialised host
    std::optional<std::uint16_t> m_port; // never the scheme's default port
    bool m_opaque_path = false;
    std::string m_opaque; // the path when m_opaque_path
    std::vector<std::string> m_path; // path segments otherwise
    std::optional<std::string> m_query;
    std::optional<std::string> m_fragment;
};

// Parses `input` (relative to `base` when given). std::nullopt on failure.
std::optional<Url> parse_url(std::string_view input, Url const* base = nullptr);

// The default port of a special scheme, if it has one.
std::optional<std::uint16_t> default_port_for_scheme(std::string_view scheme);

bool is_special_scheme(std::string_view scheme);

// Host parsing on its own: the serialised host ("example.com", "10.0.0.1",
// "[::1]", or an opaque host when `special` is false), or std::nullopt.
std::optional<std::string> parse_host(std::string_view input, bool special);

} // namespace tolvek
