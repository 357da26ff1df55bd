#pragma once

// Standard Base64 (RFC 4648 alphabet with "=" padding). Thread-safe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek {

// Exact length of the encoding of n bytes.
constexpr std::size_t base64_encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }

std::string base64_encode(std::string_view bytes);

// Appends the encoding to `out`. It needs exactly base64_encoded_size(n) more bytes: with that
// much capacity reserved beforehand, nothing is reallocated.
void base64_encode_append(std::string& out, unsigned char const* data, std::size_t n);

// Strict decoding: only the standard alphabet, a length that is a multiple of 4, "=" only as
// one or two final padding characters, and zero bits in the unused part of the last
// character. Anything else (white space included) gives nullopt.
std::optional<std::string> base64_decode_strict(std::string_view text);

// The same check for text too long to decode, fed piece by piece: whether the whole would pass
// base64_decode_strict, and how many bytes it would decode to. Holds no text.
class Base64StrictCheck {
public:
    void feed(std::string_view piece);
    // The decoded size of all that was fed, or none when base64_decode_strict would refuse it.
    std::optional<std::uint64_t> decoded_size() const;
    std::uint64_t text_size() const { return m_count; }
    // False as soon as what was fed can no longer pass, whatever follows.
    bool still_readable() const { return m_readable; }

private:
    bool m_readable = true;
    std::uint64_t m_count = 0;
    std::uint64_t m_padding = 0;
    std::uint8_t m_last_value = 0;
};

} // namespace tolvek
