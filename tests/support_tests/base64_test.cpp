/*
 * Tests the base64 helpers: known encodings, round trips of random bytes at every length from 0 to
 * 199, appending into a string without reallocating, and rejection of any text that is not the one
 * canonical encoding, both by the whole-text decoder and by Base64StrictCheck fed in pieces.
 */
#include "support/base64.h"

#include <gtest/gtest.h>
#include <random>

namespace tolvek {
namespace {

TEST(Base64, Rfc4648Vectors)
{
    // Inputs of 0 to 6 bytes cover each remainder modulo 3, so no, one and two padding characters
    // all appear.
    std::pair<std::string_view, std::string_view> const vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (auto const& [plain, encoded] : vectors) {
        EXPECT_EQ(base64_encode(plain), encoded);
        EXPECT_EQ(base64_decode_strict(encoded), std::string(plain));
    }
    // The output "+/+/" shows these bytes reach the two non-alphanumeric characters of the
    // alphabet.
    EXPECT_EQ(base64_encode(std::string_view("\xFB\xFF\xBF", 3)), "+/+/");
}

TEST(Base64, RoundTripsEveryLengthAndByte)
{
    // A fixed seed keeps failures reproducible.
    std::mt19937 rng(7);
    for (std::size_t n = 0; n < 200; ++n) {
        std::string bytes(n, '\0');
        for (auto& b : bytes)
            b = static_cast<char>(rng());
        auto const encoded = base64_encode(bytes);
        EXPECT_EQ(encoded.size(), base64_encoded_size(n));
        EXPECT_EQ(base64_decode_strict(encoded), bytes);
    }
}

TEST(Base64, AppendStaysWithinTheReservedSize)
{
    // Sizes 1 to 6 cover each remainder twice; 3000 and 3001 add long inputs ending with no
    // leftover byte and with one.
    for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 6u, 3000u, 3001u}) {
        std::string const bytes(n, '\x5A');
        std::string out = "prefix";
        out.reserve(out.size() + base64_encoded_size(n));
        // Kept to show the append writes within the space base64_encoded_size promised: a
        // reallocation would move the buffer.
        auto const* const buffer = out.data();
        base64_encode_append(out, reinterpret_cast<unsigned char const*>(bytes.data()), n);
        EXPECT_EQ(out.data(), buffer) << n; // not reallocated
        EXPECT_EQ(out, "prefix" + base64_encode(bytes));
        EXPECT_EQ(base64_decode_strict(out.substr(6)), bytes);
    }
}

TEST(Base64, AppendKeepsWhatIsAlreadyThere)
{
    std::string out = "{\"data\":\"";
    unsigned char const bytes[] = {'h', 'i', '!', '?'};
    out.reserve(out.size() + base64_encoded_size(sizeof bytes) + 2);
    base64_encode_append(out, bytes, sizeof bytes);
    out += "\"}";
    EXPECT_EQ(out, "{\"data\":\"aGkhPw==\"}");
    // No terminating zero byte may be left inside the string by the append.
    EXPECT_EQ(out.find('\0'), std::string::npos);
}

TEST(Base64, StrictDecoderRejectsNonCanonicalText)
{
    EXPECT_EQ(base64_decode_strict("QQ=="), "A");
    EXPECT_EQ(base64_decode_strict("QUI="), "AB");
    std::string_view const rejected[] = {
        "QR==", // non-zero trailing bits
        "QUJ=", // non-zero trailing bits, one padding character
        "QQ=", "QQ", "Q", "QUJDR", // length not a multiple of 4
        "Q===", "====", "=QQQ", "QQ=Q", // "=" where it cannot be
        "QQ==QQ==", // padding inside
        "QUJD\n", "QU JD", " QUJD", "QUJD\r\n", // white space
        "QUJ-", "QUJ_", // URL-safe alphabet
        "QU\xC3\xA9",
    };
    // The piece-fed check agrees with the decoder, however the text is cut.
    auto fed_in_pieces = [](std::string_view text, std::size_t piece) {
        Base64StrictCheck check;
        for (std::size_t at = 0; at < text.size(); at += piece)
            check.feed(text.substr(at, piece));
        return check.decoded_size();
    };
    for (auto const text : rejected) {
        EXPECT_EQ(base64_decode_strict(text), std::nullopt) << testing::PrintToString(text);
        // Pieces of 1 and 3 cut the text at every byte or every third byte; 64 is longer than any
        // text here, so it is fed whole.
        for (std::size_t piece : { 1, 3, 64 })
            EXPECT_EQ(fed_in_pieces(text, piece), std::nullopt) << testing::PrintToString(text) << " in pieces of " << piece;
    }
    // An embedded zero byte must be rejected, not taken as the end of the text.
    EXPECT_EQ(base64_decode_strict(std::string_view("QUJ\0", 4)), std::nullopt);
    EXPECT_EQ(fed_in_pieces(std::string_view("QUJ\0", 4), 1), std::nullopt);
    for (std::string_view const text : { "", "QQ==", "QUI=", "QUJD", "QUJDRA==" }) {
        for (std::size_t piece : { 1, 3, 64 })
            EXPECT_EQ(fed_in_pieces(text, piece), base64_decode_strict(text)->size()) << text << " in pieces of " << piece;
    }
}

} // namespace
} // namespace tolvek
