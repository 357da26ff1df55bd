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
