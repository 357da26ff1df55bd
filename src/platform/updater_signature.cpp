/*
 * Checks a minisign signature in three stages. decode_public_key and decode_signature each undo
 * two layers of base64: first the whole file, then the key or signature line inside it. They split
 * the raw bytes into a two-byte algorithm tag, an eight-byte key id and the key or signature.
 * verify_minisign compares the key ids, runs ed25519_verify over the data or its blake2b_512
 * digest, then runs it again over the signature bytes followed by the trusted comment. OpenSSL
 * does all cryptography; everything else here only slices strings.
 */
#include "platform/updater_signature.h"

#include "support/base64.h"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <optional>
#include <vector>

namespace tolvek {

namespace {

// Raw sizes after the two-byte tag: a key line decodes to 2 + 8 + 32 = 42 bytes, a signature line
// to 2 + 8 + 64 = 74 bytes, and the global signature line to 64 bytes with no tag.
constexpr std::size_t k_key_id_size = 8;
constexpr std::size_t k_public_key_size = 32;
constexpr std::size_t k_signature_size = 64;
constexpr std::string_view k_untrusted_prefix = "untrusted comment: ";
constexpr std::string_view k_trusted_prefix = "trusted comment: ";

// Only space, tab, CR and LF are stripped at either end, so base64 pasted with a trailing newline
// or CRLF still passes the strict decoder.
std::string_view trim_ascii_space(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// Lines without their line ends; trailing empty lines dropped.
std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines;
    // Splits on LF and drops one CR before it, so LF and CRLF files read alike. For example
    // "a\n\n" first gives ["a", ""], and the trailing empty line is then dropped. Empty lines in
    // the middle stay, and they make the decoders' exact line counts fail.
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}

struct PublicKey {
    std::string key_id;
    std::string key;
};

std::expected<PublicKey, std::string> decode_public_key(std::string_view base64)
{
    auto file = base64_decode_strict(trim_ascii_space(base64));
    if (!file)
        return std::unexpected(std::string("the public key is not base64"));
    auto lines = lines_of(*file);
    // Exactly two lines. The first must start with the untrusted prefix but is otherwise ignored;
    // the second is the key line.
    if (lines.size() != 2 || !lines[0].starts_with(k_untrusted_prefix))
        return std::unexpected(std::string("the public key is not a minisign public-key file"));
    auto raw = base64_decode_strict(trim_ascii_space(lines[1]));
    // A key must carry the "Ed" tag; keys have no prehashed tag.
    if (!raw || raw->size() != 2 + k_key_id_size + k_public_key_size || raw->substr(0, 2) != "Ed")
        return std::unexpected(std::string("the public key is not an Ed25519 minisign key"));
    // Bytes 2 to 9 are the key id, and the remaining 32 are the raw Ed25519 public key.
    return PublicKey { raw->substr(2, k_key_id_size), raw->substr(2 + k_key_id_size) };
}

struct Signature {
    bool prehashed = false;
    std::string key_id;
    std::string signature;
    std::string trusted_comment;
    std::string global_signature;
};

std::expected<Signature, std::string> decode_signature(std::string_view base64)
{
    auto file = base64_decode_strict(trim_ascii_space(base64));
    if (!file)
        return std::unexpected(std::string("the signature is not base64"));
    auto lines = lines_of(*file);
    // Four lines in fixed order. Only the third, the trusted comment, is kept as text.
    if (lines.size() != 4 || !lines[0].starts_with(k_untrusted_prefix) || !lines[2].starts_with(k_trusted_prefix))
        return std::unexpected(std::string("the signature is not a minisign signature file"));
    auto raw = base64_decode_strict(trim_ascii_space(lines[1]));
    if (!raw || raw->size() != 2 + k_key_id_size + k_signature_size)
        return std::unexpected(std::string("the signature line does not decode"));
    Signature signature;
    auto algorithm = raw->substr(0, 2);
    // The tag decides what the first signature covers: "ED" means the BLAKE2b-512 digest of the
    // data, and "Ed" means the data itself. Any other tag is refused before any cryptography runs.
    if (algorithm == "ED")
        signature.prehashed = true;
    else if (algorithm != "Ed")
        return std::unexpected(std::string("the signature algorithm is not supported"));
    signature.key_id = raw->substr(2, k_key_id_size);
    signature.signature = raw->substr(2 + k_key_id_size);
    // Kept exactly as written after the prefix, with no trimming, because the global signature is
    // checked over these bytes.
    signature.trusted_comment = std::string(lines[2].substr(k_trusted_prefix.size()));
    auto global = base64_decode_strict(trim_ascii_space(lines[3]));
    if (!global || global->size() != k_signature_size)
        return std::unexpected(std::string("the global signature does not decode"));
    signature.global_signature = std::move(*global);
    return signature;
}

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Builds a key from the 32 raw bytes and verifies in one call with no digest named, which is how
// OpenSSL takes Ed25519. A malformed key or any OpenSSL failure gives false, not an error.
bool ed25519_verify(std::string const& public_key, std::string_view message, std::string const& signature)
{
    // The unique_ptr wrappers free the key and the context on every return path.
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
        reinterpret_cast<unsigned char const*>(public_key.data()), public_key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
    if (!key || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    return EVP_DigestVerify(context.get(), reinterpret_cast<unsigned char const*>(signature.data()), signature.size(),
               reinterpret_cast<unsigned char const*>(message.data()), message.size())
        == 1;
}

std::optional<std::string> blake2b_512(std::string_view data)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest {};
    unsigned int size = 0;
    // Any size other than 64 is refused, so the prehashed message handed to Ed25519 is always the
    // 64-byte digest.
    if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_blake2b512(), nullptr) != 1 || size != 64)
        return std::nullopt;
    return std::string(reinterpret_cast<char const*>(digest.data()), size);
}

} // namespace

std::expected<std::string, std::string> verify_minisign(std::string_view data, std::string_view signature_base64,
    std::string_view public_key_base64)
{
    auto key = decode_public_key(public_key_base64);
    if (!key)
        return std::unexpected(key.error());
    auto signature = decode_signature(signature_base64);
    if (!signature)
        return std::unexpected(signature.error());
    // Checked before any signature work, so a package signed with another key gets its own error
    // instead of a failed verification.
    if (signature->key_id != key->key_id)
        return std::unexpected(std::string("the package was signed with another key"));

    std::optional<std::string> digest;
    if (signature->prehashed) {
        digest = blake2b_512(data);
        if (!digest)
            return std::unexpected(std::string("the package could not be hashed"));
    }
    // digest is set only for the prehashed form; otherwise the raw data is the signed message.
    if (!ed25519_verify(key->key, digest ? std::string_view(*digest) : data, signature->signature))
        return std::unexpected(std::string("the package's signature does not verify"));

    // The global signature covers the 64 signature bytes followed by the comment, so a valid
    // comment cannot be moved onto another signature.
    std::string signed_comment = signature->signature + signature->trusted_comment;
    if (!ed25519_verify(key->key, signed_comment, signature->global_signature))
        return std::unexpected(std::string("the trusted comment's signature does not verify"));
    return std::move(signature->trusted_comment);
}

// Splits on each single space or tab, so consecutive separators give empty fields that match
// nothing. "timestamp:1\tversion:0.1.8" gives "0.1.8". "version:1 version:2" and a lone "version:"
// both give none.
std::optional<std::string> trusted_comment_version(std::string_view comment)
{
    constexpr std::string_view k_field = "version:";
    std::optional<std::string> found;
    while (!comment.empty()) {
        auto end = comment.find_first_of(" \t");
        auto field = comment.substr(0, end);
        if (field.starts_with(k_field)) {
            // A second version field makes the whole result none, even though the first one
            // matched.
            if (found)
                return std::nullopt;
            found = std::string(field.substr(k_field.size()));
        }
        if (end == std::string_view::npos)
            break;
        comment.remove_prefix(end + 1);
    }
    if (found && found->empty())
        return std::nullopt;
    return found;
}

} // namespace tolvek
