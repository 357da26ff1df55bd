#pragma once

// SipHash-1-3 with a 64-bit digest (one compression round, three finalisation rounds), keyed by
// two 64-bit words. Pure function, any thread.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tolvek {

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, void const* data, std::size_t size);

inline std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes)
{
    return siphash13(k0, k1, bytes.data(), bytes.size());
}

} // namespace tolvek
