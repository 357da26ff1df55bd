#pragma once
// URL patterns in the form of the URL Pattern standard's constructor string,
// for the shapes this program uses: "scheme://host/path*" with optional user
// info, port, query and fragment (and "scheme:path" for schemes without a
// host), "*" wildcards (any run of characters) and "\" escapes. Named groups,
// regular expressions, "{...}" groups and the "?" / "+" modifiers are refused
// with an error rather than half-supported.
//
// Contract: immutable value type, safe to share between threads once built.
// parse() never throws; a string that is not a pattern of that shape gives an
// error text.

#include "support/url.h"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

class UrlPattern {
public:
    static std::expected<UrlPattern, std::string> parse(std::string_view constructor_string);

    // Whether every component of `url` matches its component pattern.
    bool matches(Url const& url) const;

    // The component patterns, as the standard writes them: "*" for a
    // wildcard, "" for a component that must be empty, literals escaped.
    std::string const& protocol() const { return m_components[0].text; }
    std::string const& username() const { return m_components[1].text; }
    std::string const& password() const { return m_components[2].text; }
    std::string const& hostname() const { return m_components[3].text; }
    std::string const& port() const { return m_components[4].text; }
    std::string const& pathname() const { return m_components[5].text; }
    std::string const& search() const { return m_components[6].text; }
    std::string const& hash() const { return m_components[7].text; }

    // One component: literal pieces and "*" wildcards between them.
    struct Component {
        struct Piece {
            bool wildcard = false;
            std::string literal; // canonical form, when not a wildcard
        };
        std::vector<Piece> pieces;
        std::string text;
        bool matches(std::string_view value) const;
    };

private:
    UrlPattern() = default;
    Component m_components[8];
};

} // namespace tolvek
