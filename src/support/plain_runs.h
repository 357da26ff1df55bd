#pragma once

// Finding the runs of text that a writer can copy as they are, eight bytes at a time. Long texts
// (tens of megabytes of Base64) are almost all such bytes; the writers look closer only at the
// few bytes that need an escape or a check.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tolvek::plain_runs {

inline constexpr std::uint64_t k_ones = 0x0101010101010101ULL;
inline constexpr std::uint64_t k_highs = 0x8080808080808080ULL;

// The high bit of each byte of `v` that is zero, and possibly of bytes above a zero byte.
constexpr std::uint64_t zero_bytes(std::uint64_t v) { return (v - k_ones) & ~v & k_highs; }
constexpr bool has_byte(std::uint64_t v, unsigned char b) { return zero_bytes(v ^ (k_ones * b)) != 0; }

// Whether a byte of `v` is below 0x20.
constexpr bool has_control(std::uint64_t v) { return ((v - k_ones * 0x20) & ~v & k_highs) != 0; }

// The end of the run of plain bytes of `text` that starts at `from`: whole words while
// `plain_word` says all eight of their bytes are plain, then byte by byte with `plain_byte`.
template <class PlainWord, class PlainByte>
std::size_t run_end(std::string_view text, std::size_t from, PlainWord plain_word, PlainByte plain_byte)
{
    std::size_t const n = text.size();
    std::size_t run = from;
    while (run + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, text.data() + run, 8);
        if (!plain_word(w))
            break;
        run += 8;
    }
    while (run < n && plain_byte(static_cast<unsigned char>(text[run])))
        ++run;
    return run;
}

} // namespace tolvek::plain_runs
