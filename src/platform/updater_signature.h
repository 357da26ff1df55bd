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
#include <optional>
#include <string>
#include <string_view>

namespace tolvek {

// The verified trusted comment, or why the signature does not hold.
std::expected<std::string, std::string> verify_minisign(std::string_view data, std::string_view signature_base64,
    std::string_view public_key_base64);

// The value of the one "version:<text>" field of a trusted comment (fields are separated by tabs
// or spaces, as in "timestamp:1765891162\tfile:tolvek.tar.gz\tversion:0.1.8"); none when the
// field is missing, empty or given twice.
std::optional<std::string> trusted_comment_version(std::string_view trusted_comment);

} // namespace tolvek
