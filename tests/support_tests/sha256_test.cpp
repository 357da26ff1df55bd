/*
 * Checks the SHA-256 helpers: the one-shot sha256_hex on fixed inputs, and a reusable Sha256
 * context fed in pieces, which finish_hex and reset both return to the empty state.
 */
#include "support/sha256.h"

#include <gtest/gtest.h>

namespace tolvek {
namespace {

TEST(Sha256, KnownDigests)
{
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // 56 bytes: with at least 9 bytes of padding and length it no longer fits one 64-byte block,
    // so a second block is hashed.
    EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
        "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256, ContextIsReusedAcrossDigestsAndPieces)
{
    Sha256 hasher;
    std::string const chunk(1000, 'a');
    // 1000-byte pieces do not line up with 64-byte blocks (1000 = 15 * 64 + 40), so partial blocks
    // carry over between update calls.
    for (int i = 0; i < 1000; ++i)
        hasher.update(chunk);
    EXPECT_EQ(hasher.finish_hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // finish starts over: the next digest does not see the million a's.
    hasher.update("ab");
    hasher.update("");
    hasher.update("c");
    EXPECT_EQ(hasher.finish_hex(), sha256_hex("abc"));
    hasher.update("junk");
    hasher.reset();
    EXPECT_EQ(hasher.finish_hex(), sha256_hex(""));
}

} // namespace
} // namespace tolvek
