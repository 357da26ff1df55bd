#include "bridge_core/args.h"

#include <fmt/format.h>

#include "support/text.h"

namespace tolvek {

std::expected<std::string, std::string> required_str_arg(nlohmann::json const& args, std::string_view name)
{
    if (args.is_object()) {
        auto it = args.find(name);
        if (it != args.end() && it->is_string())
            return it->get<std::string>();
    }
    return std::unexpected(fmt::format("missing {}", name));
}

namespace {

constexpr std::uint64_t LONG_BASE64_SUBTYPE = 0x64;

} // namespace

nlohmann::json long_base64_value(LongBase64 summary)
{
    std::vector<std::uint8_t> bytes(9, 0);
    bytes[0] = summary.readable ? 1 : 0;
    for (int i = 0; i < 8; ++i)
        bytes[1 + i] = static_cast<std::uint8_t>(summary.decoded_bytes >> (8 * i));
    return nlohmann::json::binary(std::move(bytes), LONG_BASE64_SUBTYPE);
}

std::expected<Base64Arg, std::string> base64_arg(nlohmann::json const& args, std::string_view name)
{
    if (args.is_object()) {
        auto it = args.find(name);
        if (it != args.end() && it->is_string())
            return Base64Arg { &it->get_ref<std::string const&>(), std::nullopt };
        if (it != args.end() && it->is_binary()) {
            auto const& bytes = it->get_binary();
            if (bytes.has_subtype() && bytes.subtype() == LONG_BASE64_SUBTYPE && bytes.size() == 9) {
                LongBase64 summary;
                summary.readable = bytes[0] != 0;
                for (int i = 0; i < 8; ++i)
                    summary.decoded_bytes |= static_cast<std::uint64_t>(bytes[1 + i]) << (8 * i);
                return Base64Arg { nullptr, summary };
            }
        }
    }
    return std::unexpected(fmt::format("missing {}", name));
}

std::expected<std::string, std::string> app_name_arg(nlohmann::json const& args)
{
    if (args.is_object()) {
        auto it = args.find("app");
        if (it != args.end() && it->is_string()) {
            auto name = trim_white_space(it->get_ref<std::string const&>());
            if (!name.empty())
                return name;
        }
    }
    return std::unexpected(std::string("app required"));
}

std::vector<std::string> text_list_arg(nlohmann::json const& value)
{
    std::vector<std::string> texts;
    if (!value.is_array())
        return texts;
    for (auto const& element : value) {
        if (!element.is_string())
            continue;
        auto text = trim_white_space(element.get_ref<std::string const&>());
        if (!text.empty())
            texts.push_back(std::move(text));
    }
    return texts;
}

} // namespace tolvek
