#pragma once

// Standard Base64 (RFC 4648 alphabet with "=" padding). Thread-safe.

#include <cstddef>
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

} // namespace tolvek
