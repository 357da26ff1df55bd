// The delivery script against the straightforward writer it replaced (one byte at a time, through
// an intermediate "<event>\n<payload>" message): byte for byte the same script for any payload.

#include "shell/gtk/page_channel.h"

#include <gtest/gtest.h>

#include <random>

namespace tolvek {
namespace {

void reference_literal(std::string& out, std::string_view text)
{
    static constexpr char k_hex[] = "0123456789abcdef";
    out.push_back('"');
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto const c = static_cast<unsigned char>(text[i]);
        if (c == '"')
            out += "\\\"";
        else if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c < 0x20 || c == 0x7f)
            out += std::string("\\u00") + k_hex[c >> 4] + k_hex[c & 0xf];
        else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80
            && (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
            out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else
            out.push_back(text[i]);
    }
    out.push_back('"');
}

std::string reference_script(std::string_view event, std::string_view payload)
{
    std::string script = "window.__TOLVEK_DELIVER__ && window.__TOLVEK_DELIVER__(";
    reference_literal(script, std::string(event) + "\n" + std::string(payload));
    return script + ");";
}

TEST(PageDeliveryScript, IsByteForByteTheReferenceScript)
{
    std::vector<std::string> payloads = {
        "1",
        "\"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAA\xE2\x80\"",
        std::string("\xE2\x80", 2),            // a cut sequence at the very end
        std::string("abcdefg\xE2", 8),         // the lead byte last, after a whole word
        std::string("\0\x1f\x20\x7f\x80\xff\\\"\r\n", 10),
        std::string(4096, 'A') + "\"" + std::string(4095, 'B'),
    };
    // Random bytes drawn mostly from the ones that matter, at every alignment.
    std::mt19937 random(11);
    char const interesting[] = { '"', '\\', '\n', '\r', '\t', '\0', 0x1f, 0x7f, '\xe2', '\x80', '\xa8', '\xa9', 'a', '{' };
    for (int n = 0; n < 400; ++n) {
        std::string payload(static_cast<std::size_t>(1 + random() % 64), 'x');
        for (auto& c : payload)
            c = random() % 3 == 0 ? static_cast<char>(random()) : interesting[random() % sizeof interesting];
        payloads.push_back(payload);
    }
    for (auto const& payload : payloads) {
        auto script = gtk::page_delivery_script("tolvek-local-response", payload);
        ASSERT_TRUE(script);
        EXPECT_EQ(*script, reference_script("tolvek-local-response", payload)) << ::testing::PrintToString(payload);
    }
}

} // namespace
} // namespace tolvek
