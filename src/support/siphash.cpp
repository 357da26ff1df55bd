/*
 * Computes a keyed 64-bit SipHash-1-3 digest. The two key words are mixed into four state words,
 * and each 8-byte block is absorbed with one round. A last block carries the tail bytes and the
 * length, and three rounds finish the digest.
 */
#include "support/siphash.h"

#include <bit>
#include <cstring>

namespace tolvek {

namespace {

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    void round()
    {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }

    void absorb(std::uint64_t m)
    {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

std::uint64_t load_le64(unsigned char const* p)
{
    std::uint64_t value = 0;
    // Reads p[0] as the least significant byte, whatever the host's byte order.
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | p[i];
    return value;
}

} // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, void const* data, std::size_t size)
{
    SipState s {
        k0 ^ 0x736f6d6570736575ULL,
        k1 ^ 0x646f72616e646f6dULL,
        k0 ^ 0x6c7967656e657261ULL,
        k1 ^ 0x7465646279746573ULL,
    };
    auto const* bytes = static_cast<unsigned char const*>(data);
    std::size_t const whole = size - size % 8;
    for (std::size_t i = 0; i < whole; i += 8)
        s.absorb(load_le64(bytes + i));

    // The last block: the remaining bytes and the length's low byte in the top byte.
    std::uint64_t last = static_cast<std::uint64_t>(size & 0xff) << 56;
    // For size 11, whole is 8, so one full block is absorbed. Bytes 8 to 10 then fill the low
    // three bytes of last, and 11 sits in its top byte.
    for (std::size_t i = 0; i < size % 8; ++i)
        last |= static_cast<std::uint64_t>(bytes[whole + i]) << (8 * i);
    s.absorb(last);

    // Flipping v2's low byte marks finalisation before the three closing rounds.
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

} // namespace tolvek
