/*
 * Computes SHA-256 incrementally over an OpenSSL digest context. Construction allocates the
 * context and starts a digest, update feeds bytes in, and finish reads the 32 bytes and restarts,
 * so one object serves many digests. sha256_hex reuses one hasher per thread, and hex_lower
 * renders any bytes as lower-case hex.
 */
#include "support/sha256.h"

#include <openssl/evp.h>
#include <new>
#include <stdexcept>

namespace tolvek {
namespace {

EVP_MD const* sha256_md()
{
    // Fetched once: an implicit fetch on every init costs a lock and a lookup.
    static EVP_MD* const md = [] {
        EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        if (!fetched)
            throw std::runtime_error("SHA-256 is not available from OpenSSL");
        return fetched;
    }();
    return md;
}

} // namespace

Sha256::Sha256()
    : m_ctx(EVP_MD_CTX_new())
{
    if (!m_ctx)
        throw std::bad_alloc();
    reset();
}

Sha256::~Sha256() { EVP_MD_CTX_free(m_ctx); }

void Sha256::reset()
{
    if (EVP_DigestInit_ex2(m_ctx, sha256_md(), nullptr) != 1)
        throw std::runtime_error("SHA-256 init failed");
}

void Sha256::update(void const* data, std::size_t n)
{
    // Zero-length input never reaches OpenSSL.
    if (n != 0 && EVP_DigestUpdate(m_ctx, data, n) != 1)
        throw std::runtime_error("SHA-256 update failed");
}

std::array<unsigned char, 32> Sha256::finish()
{
    std::array<unsigned char, 32> digest {};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(m_ctx, digest.data(), &length) != 1 || length != digest.size())
        throw std::runtime_error("SHA-256 final failed");
    reset();
    return digest;
}

std::string Sha256::finish_hex()
{
    auto const digest = finish();
    return hex_lower(digest.data(), digest.size());
}

std::string sha256_hex(std::string_view bytes)
{
    thread_local Sha256 hasher;
    // Starts fresh even if an earlier call on this thread threw after update and left bytes in the
    // context.
    hasher.reset();
    hasher.update(bytes);
    return hasher.finish_hex();
}

std::string hex_lower(unsigned char const* data, std::size_t n)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(n * 2, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        // The high nibble comes first, so byte 0xA7 becomes "a7".
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 0x0F];
    }
    return out;
}

} // namespace tolvek
