// The reply text against the writer it replaced (the data written alone, then the head inserted
// before it): byte for byte the same text.

#include <gtest/gtest.h>

#include <random>

#include "local_bridge/request.h"
#include "support/json_reply.h"

using nlohmann::json;
using namespace tolvek;

namespace {

// Builds the reply the old way: the data or error text alone, then the head inserted before it and
// the id and ok written after it, giving the key order data or error, id, ok.
std::string reference_reply(Reply const& reply)
{
    std::string const id = to_compact_json(json(reply.id));
    // A failed result's error string is written as a JSON string in place of data.
    std::string payload = reply.result ? to_compact_json(*reply.result) : to_compact_json(json(reply.result.error()));
    payload.insert(0, reply.result ? "{\"data\":" : "{\"error\":");
    payload.append(",\"id\":").append(id).append(reply.result ? ",\"ok\":true}" : ",\"ok\":false}");
    return payload;
}

} // namespace

TEST(ReplyPayload, IsByteForByteTheReferenceText)
{
    // A fixed seed keeps the random replies the same on every run.
    std::mt19937 random(5);
    auto text = [&](std::size_t n) {
        std::string s(n, ' ');
        // Each character is the low byte of a random word, so ids, keys and texts include control
        // bytes, quotes and bytes outside ASCII.
        for (auto& c : s)
            c = static_cast<char>(random());
        return s;
    };
    // Hand-picked replies cover a 100000-byte member, an empty id, escapes and high bytes in ids
    // and keys, errors, and null data.
    std::vector<Reply> replies = {
        { "a", json { { "contentB64", std::string(100000, 'Q') }, { "path", "/x/\"y\"" }, { "size", 75000 } } },
        { "", json::object() },
        { "id \"\xE2\x80\xA8\\", json { { "list", { 1, -2, 2.5, nullptr, true, "\xFF" } }, { "\xC3\xA9", json::object() } } },
        { "e", std::unexpected(std::string("that file is gone")) },
        { "e\n", std::unexpected(std::string("bad \xC0 text \"q\"")) },
        { "n", json(nullptr) },
    };
    // Odd rounds add a successful reply with a random key and text, even rounds a failed one with
    // a random error.
    for (int i = 0; i < 200; ++i) {
        if (i % 2)
            replies.push_back({ text(random() % 8), json { { text(random() % 4), text(random() % 40) }, { "n", i } } });
        else
            replies.push_back({ text(random() % 8), std::unexpected(text(random() % 40)) });
    }
    for (auto const& reply : replies)
        EXPECT_EQ(reply_payload(reply), reference_reply(reply)) << reply.id;
}
