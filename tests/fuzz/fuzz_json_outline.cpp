// The scan that reads payloads without building them must agree with the JSON library on every
// text: the same texts accepted (but for a leading byte order mark, which the library skips, and a
// NUL byte, where the library stops reading: the scan refuses both), and on accepted text the same
// members, elements and string values, and written back from the spans the same compact text as
// the library dumps of the value it reads. The nesting scan accepts the same texts and, besides,
// those that lone surrogates alone (escaped, or raw: encoded as if they were characters) keep from
// being JSON.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/json_outline.h"
#include "support/json_reply.h"

using namespace tolvek;

namespace {

[[noreturn]] void fail(char const* what)
{
    std::fprintf(stderr, "fuzz_json_outline: %s\n", what);
    std::abort();
}

// The value a span stands for, rebuilt from the spans of its parts only.
nlohmann::json rebuild(std::string_view text, JsonSpan span)
{
    switch (span.kind) {
    case JsonKind::string:
        return json_string_value(text, span);
    case JsonKind::array: {
        auto array = nlohmann::json::array();
        for_each_json_element(text, span, [&](JsonSpan element) {
            array.push_back(rebuild(text, element));
            return true;
        });
        return array;
    }
    case JsonKind::object: {
        auto object = nlohmann::json::object();
        for_each_json_member(text, span, [&](std::string_view raw_key, JsonSpan value) {
            std::string quoted = "\"" + std::string(raw_key) + "\"";
            auto key = json_string_value(quoted, JsonSpan { 0, quoted.size(), JsonKind::string });
            if (!json_key_equals(raw_key, key))
                fail("a key does not equal its own value");
            object[key] = rebuild(text, value);
        });
        return object;
    }
    default:
        return nlohmann::json::parse(span.in(text));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    // Deep nesting is bounded by the callers; the rebuild here recurses.
    constexpr std::size_t depth = 64;
    auto const span = scan_json(text, depth);
    bool const accepted = !text.starts_with("\xEF\xBB\xBF") && text.find('\0') == std::string_view::npos
        && nlohmann::json::accept(text);
    // The nesting scan passes lone surrogates, escaped or raw (three bytes ED A0..BF 80..BF), and
    // only them: with each made the escape of U+FFFD the library accepts the text.
    auto const tolerant = scan_json_nesting(text);
    if (tolerant && tolerant->lone_surrogate) {
        if (accepted)
            fail("a lone surrogate found in text the library accepts");
        std::string fixed(text);
        for (auto scanned = tolerant; scanned && scanned->lone_surrogate; scanned = scan_json_nesting(fixed))
            fixed.replace(*scanned->lone_surrogate, fixed[*scanned->lone_surrogate] == '\\' ? 6 : 3, "\\ufffd");
        if (!nlohmann::json::accept(fixed))
            fail("text with its lone surrogates made U+FFFD is still not JSON");
    } else if (tolerant.has_value() != accepted) {
        fail("the nesting scan and the library disagree");
    }
    if (!span) {
        // Refused: not JSON, or nested deeper than the bound.
        if (accepted) {
            std::size_t open = 0;
            std::size_t deepest = 0;
            bool in_string = false;
            for (std::size_t i = 0; i < text.size(); ++i) {
                char const c = text[i];
                if (in_string) {
                    if (c == '\\')
                        ++i;
                    else if (c == '"')
                        in_string = false;
                } else if (c == '"') {
                    in_string = true;
                } else if (c == '[' || c == '{') {
                    deepest = std::max(deepest, ++open);
                } else if (c == ']' || c == '}') {
                    --open;
                }
            }
            if (deepest <= depth)
                fail("the library accepts text the scan refuses");
        }
        return 0;
    }
    if (!accepted)
        fail("the scan accepts text the library refuses");
    auto const value = nlohmann::json::parse(text);
    if (rebuild(text, *span) != value)
        fail("the spans stand for another value than the library reads");
    std::string written;
    append_compact_json(written, text, *span);
    if (written != value.dump())
        fail("the text written from the spans is not what the library writes");
    return 0;
}
