#pragma once

// SHA-256 through OpenSSL's EVP interface (which uses the CPU's SHA extensions). The digest
// algorithm is fetched once per process. A Sha256 object is not thread-safe but may be reused:
// after finish_hex() it starts over. Failures of the library are internal faults (exceptions).

#include <array>
#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace tolvek {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256 const&) = delete;
    Sha256& operator=(Sha256 const&) = delete;

    void update(void const* data, std::size_t n);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

    // Ends this digest and starts the next one.
    std::array<unsigned char, 32> finish();
    // The digest as 64 lower-case hex digits; ends this digest and starts the next one.
    std::string finish_hex();

    // Forgets the bytes given so far.
    void reset();

private:
    evp_md_ctx_st* m_ctx;
};

std::string sha256_hex(std::string_view bytes);

std::string hex_lower(unsigned char const* data, std::size_t n);

} // namespace tolvek
