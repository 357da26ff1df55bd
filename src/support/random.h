#pragma once

// Random numbers.
//
// random_u64: a fast, non-cryptographic source for identifiers. Each thread keeps a pair of keys
// drawn from the operating system's random source on its first call; every call returns the
// SipHash-1-3 digest of an empty input under the current keys and then steps the first key by
// one (wrapping), so two calls in a row differ. Never fails: should the system source be
// unreadable, the keys come from the clock and the thread's address instead.
//
// secure_random_bytes: bytes from OpenSSL's seeded CSPRNG, for secrets. Throws std::runtime_error
// when the generator fails (an internal fault: no secret must come from a weak source).

#include <cstddef>
#include <cstdint>

namespace tolvek {

std::uint64_t random_u64();

void secure_random_bytes(unsigned char* out, std::size_t size);

} // namespace tolvek
