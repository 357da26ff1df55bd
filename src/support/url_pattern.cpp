#include "support/url_pattern.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace tolvek {

namespace {

enum class TokenKind { Char, Escaped, Asterisk };

struct Token {
    TokenKind kind;
    std::string value; // one character (a whole UTF-8 sequence for non-ASCII)
};

bool is_delimiter(Token const& t, char c)
{
    // An escaped delimiter still splits the constructor string, as the
    // standard's constructor string parser does; it is literal only inside
    // a component.
    return t.kind != TokenKind::Asterisk && t.value.size() == 1 && t.value[0] == c;
}

std::size_t utf8_length(unsigned char lead)
{
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

bool is_name_start(unsigned char c) { return std::isalpha(c) || c == '_' || c == '$' || c >= 0x80; }

std::expected<std::vector<Token>, std::string> tokenize(std::string_view s, std::string_view whole)
{
    // Groups are refused either way; unbalanced ones are named as such.
    int depth_brace = 0;
    int depth_paren = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char const c = s[i];
        if (c == '\\') {
            ++i;
            continue;
        }
        if (c == '{') ++depth_brace;
        if (c == '}' && --depth_brace < 0) break;
        if (c == '(') ++depth_paren;
        if (c == ')' && --depth_paren < 0) break;
    }
    if (depth_brace != 0 || depth_paren != 0)
        return std::unexpected("unbalanced group in URL pattern \"" + std::string(whole) + "\"");

    std::vector<Token> tokens;
    for (std::size_t i = 0; i < s.size();) {
        auto const c = static_cast<unsigned char>(s[i]);
        if (c == '\\') {
            if (i + 1 >= s.size())
                return std::unexpected("URL pattern \"" + std::string(whole) + "\" ends in a lone backslash");
            std::size_t const len = std::min(utf8_length(static_cast<unsigned char>(s[i + 1])), s.size() - i - 1);
            tokens.push_back({TokenKind::Escaped, std::string(s.substr(i + 1, len))});
            i += 1 + len;
            continue;
        }
        bool const after_wildcard = !tokens.empty() && tokens.back().kind == TokenKind::Asterisk;
        bool const unsupported = c == '{' || c == '}' || c == '(' || c == ')' || c == '+'
            || (c == ':' && i + 1 < s.size() && is_name_start(static_cast<unsigned char>(s[i + 1])))
            || (c == '?' && after_wildcard);
        if (unsupported) {
            return std::unexpected("unsupported syntax '" + std::string(1, static_cast<char>(c)) + "' in URL pattern \""
                                   + std::string(whole) + "\" (groups, names, regular expressions and modifiers "
                                                          "are not supported)");
        }
        if (c == '*') {
            tokens.push_back({TokenKind::Asterisk, "*"});
            ++i;
            continue;
        }
        std::size_t const len = std::min(utf8_length(c), s.size() - i);
        tokens.push_back({TokenKind::Char, std::string(s.substr(i, len))});
        i += len;
    }
    return tokens;
}

using Tokens = std::vector<Token>;
using Component = UrlPattern::Component;

std::string escape_pattern_text(std::string_view s)
{
    std::string out;
    for (char c : s) {
        if (c == '+' || c == '*' || c == '?' || c == ':' || c == '{' || c == '}' || c == '(' || c == ')'
            || c == '\\')
            out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

void finish_text(Component& component)
{
    component.text.clear();
    for (auto const& piece : component.pieces)
        component.text += piece.wildcard ? std::string("*") : escape_pattern_text(piece.literal);
}

Component wildcard_component()
{
    Component c;
    c.pieces.push_back({true, {}});
    finish_text(c);
    return c;
}

Component literal_component(std::string text)
{
    Component c;
    if (!text.empty()) c.pieces.push_back({false, std::move(text)});
    finish_text(c);
    return c;
}

// Builds a component from its tokens; `canonical` turns each literal run into
// its canonical form (or std::nullopt when it cannot be part of a URL).
template<typename Canonical>
std::optional<Component> build_component(Tokens const& tokens, Canonical canonical)
{
    Component component;
    std::string literal;
    bool have_literal = false;
    auto flush = [&]() -> bool {
        if (!have_literal) return true;
        auto value = canonical(literal);
        if (!value) return false;
        component.pieces.push_back({false, std::move(*value)});
        literal.clear();
        have_literal = false;
        return true;
    };
    for (auto const& token : tokens) {
        if (token.kind == TokenKind::Asterisk) {
            if (!flush()) return std::nullopt;
            if (component.pieces.empty() || !component.pieces.back().wildcard) component.pieces.push_back({true, {}});
        } else {
            literal += token.value;
            have_literal = true;
        }
    }
    if (!flush()) return std::nullopt;
    // Canonicalisation can empty a literal; drop such pieces.
    std::erase_if(component.pieces, [](auto const& p) { return !p.wildcard && p.literal.empty(); });
    finish_text(component);
    return component;
}

bool only_wildcard(Tokens const& tokens) { return tokens.size() == 1 && tokens[0].kind == TokenKind::Asterisk; }

std::string join(Tokens const& tokens)
{
    std::string out;
    for (auto const& t : tokens) out += t.value;
    return out;
}

// Splits [begin, end) at the first delimiter `c` (outside IPv6 brackets when
// asked), returning its index or end.
std::size_t find_delimiter(Tokens const& t, std::size_t begin, std::size_t end, char c, bool mind_brackets = false)
{
    int depth = 0;
    for (std::size_t i = begin; i < end; ++i) {
        if (mind_brackets && is_delimiter(t[i], '[')) ++depth;
        if (mind_brackets && is_delimiter(t[i], ']') && depth > 0) --depth;
        if (depth == 0 && is_delimiter(t[i], c)) return i;
    }
    return end;
}

Tokens slice(Tokens const& t, std::size_t begin, std::size_t end)
{
    return Tokens(t.begin() + static_cast<std::ptrdiff_t>(begin), t.begin() + static_cast<std::ptrdiff_t>(end));
}

std::optional<std::string> canonical_ipv6(std::string_view s)
{
    std::string out;
    for (char c : s) {
        auto const u = static_cast<unsigned char>(c);
        if (!(std::isxdigit(u) || c == '[' || c == ']' || c == ':')) return std::nullopt;
        out.push_back(static_cast<char>(std::tolower(u)));
    }
    return out;
}

} // namespace

bool UrlPattern::Component::matches(std::string_view value) const
{
    if (pieces.empty()) return value.empty();
    std::size_t lo = 0;
    std::size_t hi = value.size();
    std::size_t first = 0;
    std::size_t last = pieces.size();
    if (!pieces.front().wildcard) {
        auto const& lit = pieces.front().literal;
        if (pieces.size() == 1) return value == lit;
        if (!value.starts_with(lit)) return false;
        lo = lit.size();
        first = 1;
    }
    if (!pieces.back().wildcard) {
        auto const& lit = pieces.back().literal;
        if (hi - lo < lit.size() || !value.substr(hi - lit.size()).starts_with(lit)) return false;
        hi -= lit.size();
        last -= 1;
    }
    // Literals between wildcards: the leftmost fit of each is never worse.
    for (std::size_t i = first; i < last; ++i) {
        if (pieces[i].wildcard) continue;
        auto const at = value.substr(0, hi).find(pieces[i].literal, lo);
        if (at == std::string_view::npos) return false;
        lo = at + pieces[i].literal.size();
    }
    return lo <= hi;
}

std::expected<UrlPattern, std::string> UrlPattern::parse(std::string_view input)
{
    auto const fail = [&](std::string what) -> std::expected<UrlPattern, std::string> {
        return std::unexpected(what + " in URL pattern \"" + std::string(input) + "\"");
    };

    // The scheme: plain text up to ":" (or an escaped ":").
    std::size_t colon = 0;
    while (colon < input.size()
           && (std::isalnum(static_cast<unsigned char>(input[colon])) || input[colon] == '+' || input[colon] == '-'
               || input[colon] == '.' || (input[colon] == '*' && colon == 0)))
        ++colon;
    bool const protocol_wildcard = colon == 1 && input[0] == '*';
    std::size_t rest = colon + 1;
    if (colon + 1 < input.size() && input[colon] == '\\' && input[colon + 1] == ':') rest = colon + 2;
    if (colon == 0 || colon >= input.size() || (input[colon] != ':' && rest != colon + 2)
        || (!protocol_wildcard && !std::isalpha(static_cast<unsigned char>(input[0]))))
        return fail("no scheme");
    if (rest == colon + 1 && rest < input.size() && is_name_start(static_cast<unsigned char>(input[rest])))
        return fail("no scheme (\":" + std::string(1, input[rest]) + "...\" after it reads as a named group)");
    std::string protocol;
    for (char c : input.substr(0, colon)) protocol.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    bool const special = protocol_wildcard || is_special_scheme(protocol);
    // The scheme used to canonicalise literals with the URL parser.
    std::string const canon_scheme = protocol_wildcard ? std::string("https") : protocol;
    // "scheme://authority..."; special schemes take an authority without the
    // slashes too; any other "scheme:rest" has no host and an opaque path.
    bool const slashes = input.substr(rest, 2) == "//";
    bool const has_authority = slashes || special;
    if (slashes) rest += 2;

    auto tokens = tokenize(input.substr(rest), input);
    if (!tokens) return std::unexpected(tokens.error());
    Tokens const& t = *tokens;

    std::size_t const authority_end = !has_authority
        ? 0
        : std::min({find_delimiter(t, 0, t.size(), '/'), find_delimiter(t, 0, t.size(), '?'),
                    find_delimiter(t, 0, t.size(), '#')});
    std::size_t host_begin = 0;
    std::optional<Tokens> username;
    std::optional<Tokens> password;
    std::size_t const at = find_delimiter(t, 0, authority_end, '@');
    if (at != authority_end) {
        std::size_t const pw = find_delimiter(t, 0, at, ':');
        username = slice(t, 0, pw);
        if (pw != at) password = slice(t, pw + 1, at);
        host_begin = at + 1;
    }
    std::size_t const port_colon = find_delimiter(t, host_begin, authority_end, ':', true);
    Tokens const host_tokens = slice(t, host_begin, port_colon);
    std::optional<Tokens> port_tokens;
    if (port_colon != authority_end) port_tokens = slice(t, port_colon + 1, authority_end);

    std::optional<Tokens> path_tokens;
    std::optional<Tokens> search_tokens;
    std::optional<Tokens> hash_tokens;
    std::size_t const hash_at = find_delimiter(t, authority_end, t.size(), '#');
    std::size_t const search_at = find_delimiter(t, authority_end, hash_at, '?');
    if (authority_end < search_at) path_tokens = slice(t, authority_end, search_at);
    if (search_at < hash_at) search_tokens = slice(t, search_at + 1, hash_at);
    if (hash_at < t.size()) hash_tokens = slice(t, hash_at + 1, t.size());

    UrlPattern pattern;
    pattern.m_components[0] = protocol_wildcard ? wildcard_component() : literal_component(protocol);

    // User info.
    auto user_component = [&](std::optional<Tokens> const& part, bool is_password) -> std::optional<Component> {
        if (!part || only_wildcard(*part)) return wildcard_component();
        return build_component(*part, [&](std::string const& lit) -> std::optional<std::string> {
            auto url = parse_url(canon_scheme + "://" + (is_password ? "u:" + lit : lit) + "@h/");
            if (!url) return std::nullopt;
            return is_password ? url->password() : url->username();
        });
    };
    auto user = user_component(username, false);
    auto pass = user_component(password, true);
    if (!user || !pass) return fail("invalid user info");
    pattern.m_components[1] = std::move(*user);
    pattern.m_components[2] = std::move(*pass);

    // Host name.
    std::optional<Component> host;
    if (!has_authority) {
        host = literal_component({});
    } else if (only_wildcard(host_tokens)) {
        host = wildcard_component();
    } else if (!host_tokens.empty() && is_delimiter(host_tokens.front(), '[')) {
        if (std::any_of(host_tokens.begin(), host_tokens.end(), [](auto const& x) { return x.kind == TokenKind::Asterisk; }))
            return fail("wildcard in an IPv6 address");
        // Kept as written (lower-cased), as the standard does, but it must be
        // an address: a pattern that can never match is refused.
        auto v6 = canonical_ipv6(join(host_tokens));
        if (!v6 || !parse_host(*v6, true)) return fail("invalid IPv6 host");
        host = literal_component(*v6);
    } else {
        host = build_component(host_tokens, [&](std::string const& lit) -> std::optional<std::string> {
            return parse_host(lit, special);
        });
    }
    if (!host) return fail("invalid host \"" + join(host_tokens) + "\"");
    if (special && protocol != "file" && host->pieces.empty()) return fail("empty host");
    pattern.m_components[3] = std::move(*host);

    // Port: a host without a port matches only the default port.
    if (!port_tokens || port_tokens->empty()) {
        pattern.m_components[4] = literal_component({});
    } else if (only_wildcard(*port_tokens)) {
        pattern.m_components[4] = wildcard_component();
    } else {
        std::string const digits = join(*port_tokens);
        if (std::any_of(port_tokens->begin(), port_tokens->end(), [](auto const& x) { return x.kind == TokenKind::Asterisk; })
            || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return fail("invalid port \"" + digits + "\"");
        unsigned long value = 0;
        for (char c : digits) {
            value = value * 10 + static_cast<unsigned long>(c - '0');
            if (value > 65535) return fail("port out of range");
        }
        auto const def = default_port_for_scheme(protocol);
        pattern.m_components[4] = literal_component(def && *def == value ? std::string{} : std::to_string(value));
    }

    // Path, query, fragment: "*" when left out, with the standard's fill-ins
    // for a query or fragment that follows the host directly.
    if (!search_tokens && hash_tokens) search_tokens = Tokens{};
    if (!path_tokens && (search_tokens || hash_tokens || !has_authority))
        path_tokens = special ? Tokens{{TokenKind::Char, "/"}} : Tokens{};

    auto via_url = [&](std::string const& prefix, auto getter) {
        return [&, prefix, getter](std::string const& lit) -> std::optional<std::string> {
            auto url = parse_url(canon_scheme + "://h" + prefix + lit);
            if (!url) return std::nullopt;
            return getter(*url);
        };
    };
    std::optional<Component> path;
    if (!path_tokens) {
        path = wildcard_component();
    } else {
        path = build_component(*path_tokens, [&](std::string const& lit) -> std::optional<std::string> {
            if (!has_authority) {
                auto url = parse_url(canon_scheme + ":" + lit);
                if (!url) return std::nullopt;
                return url->pathname();
            }
            bool const leading_slash = lit.starts_with('/');
            auto url = parse_url(canon_scheme + "://h" + (leading_slash ? lit : "/-" + lit));
            if (!url) return std::nullopt;
            std::string p = url->pathname();
            return leading_slash ? p : p.substr(std::min<std::size_t>(2, p.size()));
        });
    }
    if (!path) return fail("invalid path");
    pattern.m_components[5] = std::move(*path);

    auto query_or_fragment = [&](std::optional<Tokens> const& part, char delimiter) -> std::optional<Component> {
        if (!part) return wildcard_component();
        return build_component(*part, via_url(std::string("/") + delimiter, [delimiter](Url const& url) {
            return (delimiter == '?' ? url.query() : url.fragment()).value_or(std::string{});
        }));
    };
    auto search = query_or_fragment(search_tokens, '?');
    auto hash = query_or_fragment(hash_tokens, '#');
    if (!search || !hash) return fail("invalid query or fragment");
    pattern.m_components[6] = std::move(*search);
    pattern.m_components[7] = std::move(*hash);
    return pattern;
}

bool UrlPattern::matches(Url const& url) const
{
    return m_components[0].matches(url.scheme()) && m_components[1].matches(url.username())
        && m_components[2].matches(url.password()) && m_components[3].matches(url.hostname())
        && m_components[4].matches(url.port()) && m_components[5].matches(url.pathname())
        && m_components[6].matches(url.query().value_or(std::string{}))
        && m_components[7].matches(url.fragment().value_or(std::string{}));
}

} // namespace tolvek
