#pragma once

// Minisign signatures over data held in memory. Pure; callable from any thread; never throws.
//
// The public key is base64 of a minisign public-key file (an untrusted comment line, then the key
// line); the signature is base64 of a minisign signature file (untrusted comment, signature line,
// trusted comment, global signature). Both the legacy algorithm ("Ed": Ed25519 over the data) and
// the prehashed one ("ED": Ed25519 over the BLAKE2b-512 digest of the data) are accepted. The
// key ids must match, the signature must verify, and the global signature over the signature and
// the trusted comment must verify too. The error says which check failed.

#include <expected>
#include <string>
#include <string_view>

namespace tolvek {

std::expected<void, std::string> verify_minisign(std::string_view data, std::string_view signature_base64,
    std::string_view public_key_base64);

} // namespace tolvek
