#pragma once

// Reading JSON text from outside without building it: one pass checks that the text is a single
// JSON value, exactly as strictly as nlohmann's reader does (RFC 8259 grammar, well-formed UTF-8,
// paired surrogate escapes, numbers that fit a double; but text that starts with a byte order mark,
// which the library skips, or holds a NUL byte, where the library stops reading, is not JSON), and
// says where its values lie. A caller then
// builds only the values it needs from their spans, so a long payload whose bulk nobody reads costs
// a scan and no memory. Pure; never throws for bad text.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

enum class JsonKind : std::uint8_t { null, boolean, number, string, array, object };

// Where one value lies in the text it was read from: [begin, end), quotes and brackets included.
struct JsonSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
    JsonKind kind = JsonKind::null;

    std::string_view in(std::string_view text) const { return text.substr(begin, end - begin); }
    std::size_t size() const { return end - begin; }
};

// The span of the one value `text` holds (white space around it allowed), or none when the text is
// not JSON or opens more than `max_nesting` arrays and objects at once (the value itself is level 1).
std::optional<JsonSpan> scan_json(std::string_view text, std::size_t max_nesting);

// As scan_json without a bound, also saying how deeply the value nests: the most arrays and objects
// open at once (0 for a scalar), and where the first lone surrogate lies: a \\u escape of U+D800 to
// U+DFFF that is not half of a pair, such as a JavaScript string cut inside an emoji becomes, or
// such a half inside a string written raw, as the three bytes ED A0..BF 80..BF (what a lenient
// conversion from UTF-16 makes of one; two raw halves are two lone ones). Text that is JSON but for these is scanned here rather than refused; it is still
// not JSON, and its lone escapes read as U+FFFD (raw ones stay as they are). Its memory grows by
// one bit per level of nesting.
struct ScannedJson {
    JsonSpan value;
    std::size_t nesting = 0;
    std::optional<std::size_t> lone_surrogate;
};
std::optional<ScannedJson> scan_json_nesting(std::string_view text);

// The members of an object span of text that scan_json accepted, in text order: `key` is the raw
// text between the key's quotes (escapes not undone; see json_key_equals).
void for_each_json_member(std::string_view text, JsonSpan object,
    std::function<void(std::string_view raw_key, JsonSpan value)> const& visit);

// The elements of an array span of text that scan_json accepted, in order; `visit` returns false to
// stop early.
void for_each_json_element(std::string_view text, JsonSpan array, std::function<bool(JsonSpan element)> const& visit);

// Whether a raw key (as for_each_json_member gives it) reads as `name` once its escapes are undone.
bool json_key_equals(std::string_view raw_key, std::string_view name);

// Orders two raw keys (as for_each_json_member gives them) by the texts they stand for, byte by byte
// as std::string orders them, escapes undone as it goes: less than, equal to or greater than zero.
int compare_json_keys(std::string_view raw_a, std::string_view raw_b);

// The members of one object span of accepted text, read once and ordered by the text of their keys,
// so that a member is found by name and the members can be walked as a built object holds them.
// Holds four bytes a member and refers to the text, which must outlive it; the object's span must
// be shorter than 4 GiB.
class JsonMembers {
public:
    JsonMembers() = default;
    JsonMembers(std::string_view text, JsonSpan object);

    // The value of the last member whose key stands for `name`, or none.
    std::optional<JsonSpan> find(std::string_view name) const;

    // The members a built object keeps, in its order: of each key the last, in byte order of the
    // keys' texts.
    void for_each_kept(std::function<void(std::string_view raw_key, JsonSpan value)> const& visit) const;

private:
    std::string_view raw_key(std::uint32_t member) const;
    JsonSpan value(std::uint32_t member) const;

    std::string_view m_text;
    std::size_t m_object_begin = 0;
    std::vector<std::uint32_t> m_members; // where each key's opening quote lies, from the object's start
};

// Whether a string span holds a lone surrogate, escaped or raw (see ScannedJson).
bool json_string_has_lone_surrogate(std::string_view text, JsonSpan string);

// The text a string span stands for, escapes undone. The span must come from accepted text.
std::string json_string_value(std::string_view text, JsonSpan string);

// Calls `visit` with the text a string span stands for (escapes undone, UTF-8) piece by piece, in
// order, without building it: runs without escapes as they stand, each escape as the bytes it
// stands for. `visit` returns false to stop early. The span must come from accepted text.
void for_each_json_string_piece(std::string_view text, JsonSpan string,
    std::function<bool(std::string_view piece)> const& visit);

} // namespace tolvek
