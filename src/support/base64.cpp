/*
 * Encodes bytes to standard Base64, decodes it strictly, and checks text fed in pieces for strict
 * validity without keeping it. Encoding passes all but the last 1 to 3 input bytes to OpenSSL's
 * EVP_EncodeBlock in int-sized slices and writes the final group by hand. Decoding and the
 * piece-by-piece check share one 256-entry table that maps each alphabet character to its 6-bit
 * value and every other byte to a marker. Base64StrictCheck keeps only a count, the padding seen
 * and the last data value, which is enough for decoded_size to apply the decoder's rules.
 */
#include "support/base64.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <openssl/evp.h>

namespace tolvek {
namespace {

// Valid values are 0 to 63, so only this marker sets bit 7; OR-ing several lookups and testing
// 0x80 catches any bad character at once.
constexpr std::uint8_t INVALID = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table()
{
    std::array<std::uint8_t, 256> table {};
    table.fill(INVALID);
    constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::uint8_t i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(alphabet[i])] = i;
    return table;
}

constexpr auto DECODE = make_decode_table();

// EVP_EncodeBlock takes an int length; feed it in slices that are a multiple of 3.
constexpr std::size_t SLICE = std::size_t {INT_MAX} / 4 * 3;

} // namespace

void base64_encode_append(std::string& out, unsigned char const* data, std::size_t n)
{
    if (n == 0)
        return;
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t const old_size = out.size();
    out.resize(old_size + base64_encoded_size(n));
    auto* dest = reinterpret_cast<unsigned char*>(out.data() + old_size);
    // EVP_EncodeBlock writes a NUL after its output; leaving the last 1-3 bytes to the loop below
    // puts that NUL where their characters go, so the string never needs room beyond its size.
    std::size_t const tail = n % 3 == 0 ? 3 : n % 3;
    std::size_t done = 0;
    // For n = 7, tail is 1: OpenSSL encodes 6 bytes into 8 characters and puts its NUL at dest[8],
    // which the final group then overwrites. When n is 3, tail is 3 and the loop does not run.
    while (done < n - tail) {
        std::size_t const chunk = std::min(SLICE, n - tail - done);
        dest += EVP_EncodeBlock(dest, data + done, static_cast<int>(chunk));
        done += chunk;
    }
    // Missing input bytes count as zero here; '=' replaces the characters that would carry only
    // them.
    std::uint32_t v = std::uint32_t {data[done]} << 16;
    if (tail > 1)
        v |= std::uint32_t {data[done + 1]} << 8;
    if (tail > 2)
        v |= data[done + 2];
    dest[0] = static_cast<unsigned char>(alphabet[(v >> 18) & 0x3F]);
    dest[1] = static_cast<unsigned char>(alphabet[(v >> 12) & 0x3F]);
    dest[2] = static_cast<unsigned char>(tail > 1 ? alphabet[(v >> 6) & 0x3F] : '=');
    dest[3] = static_cast<unsigned char>(tail > 2 ? alphabet[v & 0x3F] : '=');
}

std::string base64_encode(std::string_view bytes)
{
    std::string out;
    out.reserve(base64_encoded_size(bytes.size()));
    base64_encode_append(out, reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size());
    return out;
}

std::optional<std::string> base64_decode_strict(std::string_view text)
{
    // An empty text passes this check and the loops, and decodes to an empty string.
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::size_t padding = 0;
    // An '=' anywhere else is not padding; the table maps it to the marker, so it is refused.
    if (!text.empty() && text.back() == '=')
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    auto const* in = reinterpret_cast<unsigned char const*>(text.data());
    // The number of characters in whole unpadded groups; the padded group, if any, is decoded
    // below.
    std::size_t const full = text.empty() ? 0 : text.size() - (padding ? 4 : 0);
    std::string out(full / 4 * 3, '\0');
    char* p = out.data();
    for (std::size_t i = 0; i < full; i += 4) {
        std::uint8_t const a = DECODE[in[i]], b = DECODE[in[i + 1]], c = DECODE[in[i + 2]], d = DECODE[in[i + 3]];
        if ((a | b | c | d) & 0x80)
            return std::nullopt;
        std::uint32_t const v = (std::uint32_t {a} << 18) | (std::uint32_t {b} << 12) | (std::uint32_t {c} << 6) | d;
        *p++ = static_cast<char>(v >> 16);
        *p++ = static_cast<char>((v >> 8) & 0xFF);
        *p++ = static_cast<char>(v & 0xFF);
    }
    if (padding) {
        std::size_t const i = full;
        std::uint8_t const a = DECODE[in[i]], b = DECODE[in[i + 1]];
        if ((a | b) & 0x80)
            return std::nullopt;
        if (padding == 2) {
            // With one output byte, the low 4 bits of the second character carry no data and must
            // be zero.
            if (b & 0x0F)
                return std::nullopt;
            out.push_back(static_cast<char>((a << 2) | (b >> 4)));
        } else {
            std::uint8_t const c = DECODE[in[i + 2]];
            // With two output bytes, the low 2 bits of the third character carry no data.
            if ((c & 0x80) || (c & 0x03))
                return std::nullopt;
            out.push_back(static_cast<char>((a << 2) | (b >> 4)));
            out.push_back(static_cast<char>(((b & 0x0F) << 4) | (c >> 2)));
        }
    }
    return out;
}

void Base64StrictCheck::feed(std::string_view piece)
{
    for (char const c : piece) {
        // Once refused, later pieces cannot make the text valid, so they are not examined.
        if (!m_readable)
            return;
        std::uint8_t const value = DECODE[static_cast<unsigned char>(c)];
        // Any alphabet character after an '=' refuses the text, since padding may only end it.
        if (c == '=')
            ++m_padding;
        else if (value == INVALID || m_padding > 0)
            m_readable = false;
        else
            m_last_value = value;
    }
    m_count += piece.size();
}

std::optional<std::uint64_t> Base64StrictCheck::decoded_size() const
{
    if (!m_readable || m_count % 4 != 0 || m_padding > 2)
        return std::nullopt;
    // The bits of the last character that carry no data must be zero.
    if ((m_padding == 1 && (m_last_value & 0x03) != 0) || (m_padding == 2 && (m_last_value & 0x0F) != 0))
        return std::nullopt;
    // For example, 8 characters with one '=' decode to 8 / 4 * 3 - 1 = 5 bytes.
    return m_count / 4 * 3 - m_padding;
}

} // namespace tolvek
