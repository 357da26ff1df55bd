#include "support/random.h"
#include "support/siphash.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tolvek {
namespace {

TEST(SipHash13, MatchesReferenceVectorsForEveryMessageLength)
{
    std::ifstream in(TOLVEK_TESTDATA_DIR "/vectors/siphash13.txt");
    ASSERT_TRUE(in) << "missing test vectors";
    std::uint64_t const k0 = 0x0706050403020100ULL;
    std::uint64_t const k1 = 0x0f0e0d0c0b0a0908ULL;
    std::vector<unsigned char> message;
    std::string line;
    std::size_t checked = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line.front() == '#')
            continue;
        std::uint64_t const expected = std::strtoull(line.c_str(), nullptr, 16);
        EXPECT_EQ(siphash13(k0, k1, message.data(), message.size()), expected) << "length " << message.size();
        message.push_back(static_cast<unsigned char>(message.size()));
        ++checked;
    }
    // Lengths 0..15 at least cover the empty input, every tail length and several whole blocks.
    EXPECT_GE(checked, 16u);
}

TEST(RandomU64, ConsecutiveCallsAndThreadsGiveDistinctValues)
{
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 10000; ++i)
        EXPECT_TRUE(seen.insert(random_u64()).second);

    // Each thread draws its own keys.
    std::uint64_t other = 0;
    std::thread([&] { other = random_u64(); }).join();
    EXPECT_FALSE(seen.contains(other));
}

TEST(SecureRandomBytes, FillsTheWholeBuffer)
{
    std::vector<unsigned char> a(4096, 0), b(4096, 0);
    secure_random_bytes(a.data(), a.size());
    secure_random_bytes(b.data(), b.size());
    EXPECT_NE(a, b);
    // The last bytes are written too (a chunking mistake would leave zeros at the end).
    EXPECT_NE(std::vector<unsigned char>(a.end() - 32, a.end()), std::vector<unsigned char>(32, 0));
}

} // namespace
} // namespace tolvek
