// Arbitrary bytes through the URL parser (with and without a base) and the
// URL pattern parser. Faults: crashes, sanitizer reports, and a serialised
// URL that does not parse back to itself.
#include "support/url.h"
#include "support/url_pattern.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const input(reinterpret_cast<char const*>(data), size);
    static auto const base = tolvek::parse_url("https://user:pw@app.tolvek.com:8443/a/b/c?q=1#frag");
    static auto const opaque_base = tolvek::parse_url("tolvek:open?x");
    for (auto const* b : {static_cast<tolvek::Url const*>(nullptr), &*base, &*opaque_base}) {
        auto const url = tolvek::parse_url(input, b);
        if (!url) continue;
        auto const again = tolvek::parse_url(url->href());
        if (!again || again->href() != url->href()) std::abort();
        (void)url->origin();
    }
    if (auto const pattern = tolvek::UrlPattern::parse(input)) {
        if (auto const url = tolvek::parse_url(input)) (void)pattern->matches(*url);
        (void)pattern->matches(*base);
    }
    return 0;
}
