/*
 * Provides two random sources. One hashes a per-thread counter key with SipHash under keys seeded
 * once per thread, for cheap identifiers. The other draws OpenSSL RAND_bytes in bounded chunks,
 * for secrets. Threads never share keys.
 */
#include "support/random.h"

#include "support/siphash.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <thread>

#include <openssl/err.h>
#include <openssl/rand.h>
#include <sys/random.h>

namespace tolvek {

namespace {

struct ThreadKeys {
    std::uint64_t k0 { 0 };
    std::uint64_t k1 { 0 };
    // Only this flag, not the key values, tells whether seed_keys has run for this thread.
    bool ready { false };
};

// Draws the keys from the kernel's random source. getrandom blocks only until the pool is first
// initialised, which has long happened once a desktop session runs.
void seed_keys(ThreadKeys& keys)
{
    std::uint64_t words[2] {};
    auto* out = reinterpret_cast<unsigned char*>(words);
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked or be interrupted. A zero return or any other
    // error stops the loop, keeping what was filled.
    while (filled < sizeof words) {
        ssize_t got = getrandom(out + filled, sizeof words - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        break;
    }
    if (filled < sizeof words) {
        // No kernel source: identifiers must still differ between threads and runs.
        auto const ticks = static_cast<std::uint64_t>(
            std::chrono::high_resolution_clock::now().time_since_epoch().count());
        words[0] ^= ticks;
        // The address of the thread-local keys and the thread id make the fallback differ between
        // threads even when their clocks read the same.
        words[1] ^= reinterpret_cast<std::uintptr_t>(&keys) ^ std::hash<std::thread::id> {}(std::this_thread::get_id());
    }
    keys.k0 = words[0];
    keys.k1 = words[1];
    keys.ready = true;
}

} // namespace

std::uint64_t random_u64()
{
    thread_local ThreadKeys keys;
    if (!keys.ready)
        seed_keys(keys);
    std::uint64_t const k0 = keys.k0;
    // Only k0 steps, wrapping at 2^64; k1 stays fixed, so consecutive calls hash different key
    // pairs.
    keys.k0 = k0 + 1;
    return siphash13(k0, keys.k1, nullptr, 0);
}

void secure_random_bytes(unsigned char* out, std::size_t size)
{
    while (size > 0) {
        // RAND_bytes takes an int count, so requests are cut into pieces of at most 1 MiB; 3 MiB
        // takes three calls.
        int const chunk = size > 1 << 20 ? 1 << 20 : static_cast<int>(size);
        if (RAND_bytes(out, chunk) != 1) {
            unsigned long const error = ERR_get_error();
            char text[256] {};
            ERR_error_string_n(error, text, sizeof text);
            throw std::runtime_error(std::string("secure random generator failed: ") + text);
        }
        out += chunk;
        size -= static_cast<std::size_t>(chunk);
    }
}

} // namespace tolvek
