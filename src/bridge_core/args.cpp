#include "bridge_core/args.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "support/base64.h"
#include "support/json_reply.h"
#include "support/text.h"

namespace tolvek {

namespace {

constexpr std::uint64_t LONG_BASE64_SUBTYPE = 0x64;

bool has_form(JsonKind found, ArgKind kind)
{
    switch (kind) {
    case ArgKind::text:
    case ArgKind::base64:
        return found == JsonKind::string;
    case ArgKind::text_list:
        return found == JsonKind::array;
    case ArgKind::boolean:
        return found == JsonKind::boolean;
    case ArgKind::integer:
        return found == JsonKind::number;
    case ArgKind::any:
        return true;
    }
    return false;
}

JsonKind kind_of(nlohmann::json const& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::boolean:
        return JsonKind::boolean;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
        return JsonKind::number;
    case nlohmann::json::value_t::string:
        return JsonKind::string;
    case nlohmann::json::value_t::array:
        return JsonKind::array;
    case nlohmann::json::value_t::object:
        return JsonKind::object;
    default:
        return JsonKind::null;
    }
}

// One lock for the whole process: a large value is built only while no other is.
std::mutex& large_build_lock()
{
    static std::mutex lock;
    return lock;
}

template<typename Build>
nlohmann::json build_value(JsonSpan span, Build const& build)
{
    if (span.size() <= LARGE_ARG_BYTES)
        return build();
    std::lock_guard hold(large_build_lock());
    return build();
}

nlohmann::json parse_span(std::string_view text, JsonSpan span)
{
    return build_value(span, [&] {
        // The scan accepted the text, so the library reads it; moved out, never copied.
        auto value = nlohmann::json::parse(span.in(text), nullptr, /*allow_exceptions=*/false);
        if (value.is_discarded())
            value = nullptr;
        return value;
    });
}

nlohmann::json build_member(std::string_view text, JsonSpan value, ArgKind kind)
{
    switch (kind) {
    case ArgKind::text:
        return build_value(value, [&] { return nlohmann::json(json_string_value(text, value)); });
    case ArgKind::base64:
        if (value.size() - 2 > MAX_BUILT_BASE64_BYTES) {
            // Checked as it stands in the text, never copied. Escapes can make the JSON text of a
            // short Base64 text long; only the Base64 text's own length counts.
            Base64StrictCheck check;
            for_each_json_string_piece(text, value, [&](std::string_view piece) {
                check.feed(piece);
                return check.still_readable();
            });
            auto const decoded = check.decoded_size();
            if (!decoded || check.text_size() > MAX_BUILT_BASE64_BYTES)
                return long_base64_value(LongBase64 { decoded.has_value(), decoded.value_or(0) });
        }
        return build_value(value, [&] { return nlohmann::json(json_string_value(text, value)); });
    case ArgKind::text_list:
        // Only the string elements are read, so only they are built.
        return build_value(value, [&] {
            auto list = nlohmann::json::array();
            for_each_json_element(text, value, [&](JsonSpan element) {
                if (element.kind == JsonKind::string)
                    list.push_back(json_string_value(text, element));
                return true;
            });
            return list;
        });
    case ArgKind::boolean:
    case ArgKind::integer:
    case ArgKind::any:
        return parse_span(text, value);
    }
    return nullptr;
}

} // namespace

Args::Args(nlohmann::json value)
    : m_value(std::move(value))
{
}

Args::Args(nlohmann::json::initializer_list_t value)
    : m_value(value)
{
}

Args::Args(std::nullptr_t)
{
}

Args::Args(std::shared_ptr<std::string const> text, JsonSpan span)
    : m_text(std::move(text))
    , m_span(span)
{
}

void Args::let_go() const noexcept
{
    m_members.reset();
    m_text.reset();
    m_value = nullptr;
    m_let_go = true;
}

void Args::check_held() const
{
    if (m_let_go)
        throw std::logic_error("args read after the operation let them go");
}

std::optional<JsonSpan> Args::member_span(std::string_view name, ArgKind kind) const
{
    if (!m_text || m_span.kind != JsonKind::object)
        return std::nullopt;
    if (!m_members)
        m_members.emplace(*m_text, m_span);
    auto const found = m_members->find(name);
    if (!found || !has_form(found->kind, kind))
        return std::nullopt;
    return found;
}

bool Args::has(std::string_view name, ArgKind kind) const
{
    check_held();
    if (m_text)
        return member_span(name, kind).has_value();
    if (!m_value.is_object())
        return false;
    auto it = m_value.find(name);
    return it != m_value.end() && has_form(kind_of(*it), kind);
}

std::optional<nlohmann::json> Args::take(std::string_view name, ArgKind kind) const
{
    check_held();
    if (m_text) {
        auto const span = member_span(name, kind);
        if (!span)
            return std::nullopt;
        return build_member(*m_text, *span, kind);
    }
    if (!m_value.is_object())
        return std::nullopt;
    auto it = m_value.find(name);
    if (it == m_value.end() || !has_form(kind_of(*it), kind))
        return std::nullopt;
    return *it;
}

std::optional<std::string> Args::compact_json(std::string_view name) const
{
    check_held();
    if (m_text) {
        auto const span = member_span(name, ArgKind::any);
        if (!span)
            return std::nullopt;
        std::string text;
        append_compact_json(text, *m_text, *span);
        return text;
    }
    if (!m_value.is_object())
        return std::nullopt;
    auto it = m_value.find(name);
    if (it == m_value.end())
        return std::nullopt;
    std::string text;
    append_compact_json(text, *it);
    return text;
}

std::expected<std::vector<std::string>, std::size_t> Args::text_list(std::string_view name, std::size_t max_bytes) const
{
    check_held();
    std::vector<std::string> texts;
    std::size_t count = 0;
    std::size_t bytes = 0;
    auto const keep = [&](std::string_view element) {
        auto text = trim_white_space(element);
        if (text.empty())
            return;
        ++count;
        bytes += std::min(text.size(), SIZE_MAX - bytes);
        if (bytes <= max_bytes)
            texts.push_back(std::move(text));
    };
    if (m_text) {
        if (auto const span = member_span(name, ArgKind::text_list)) {
            for_each_json_element(*m_text, *span, [&](JsonSpan element) {
                if (element.kind == JsonKind::string)
                    keep(json_string_value(*m_text, element));
                return true;
            });
        }
    } else if (m_value.is_object()) {
        auto const it = m_value.find(name);
        if (it != m_value.end() && it->is_array()) {
            for (auto const& element : *it) {
                if (element.is_string())
                    keep(element.get_ref<std::string const&>());
            }
        }
    }
    if (bytes > max_bytes)
        return std::unexpected(count);
    return texts;
}

nlohmann::json Args::whole() const
{
    check_held();
    if (m_text)
        return parse_span(*m_text, m_span);
    return m_value;
}

std::expected<std::string, std::string> required_str_arg(Args const& args, std::string_view name)
{
    if (auto value = args.take(name, ArgKind::text))
        return std::move(value->get_ref<std::string&>());
    return std::unexpected(fmt::format("missing {}", name));
}

std::optional<std::string> optional_str_arg(Args const& args, std::string_view name)
{
    if (auto value = args.take(name, ArgKind::text))
        return std::move(value->get_ref<std::string&>());
    return std::nullopt;
}

nlohmann::json long_base64_value(LongBase64 summary)
{
    std::vector<std::uint8_t> bytes(9, 0);
    bytes[0] = summary.readable ? 1 : 0;
    for (int i = 0; i < 8; ++i)
        bytes[1 + i] = static_cast<std::uint8_t>(summary.decoded_bytes >> (8 * i));
    return nlohmann::json::binary(std::move(bytes), LONG_BASE64_SUBTYPE);
}

std::expected<Base64Arg, std::string> base64_arg(Args const& args, std::string_view name)
{
    if (auto value = args.take(name, ArgKind::base64)) {
        if (value->is_string())
            return Base64Arg { std::move(value->get_ref<std::string&>()), std::nullopt };
        if (value->is_binary()) {
            auto const& bytes = value->get_binary();
            if (bytes.has_subtype() && bytes.subtype() == LONG_BASE64_SUBTYPE && bytes.size() == 9) {
                LongBase64 summary;
                summary.readable = bytes[0] != 0;
                for (int i = 0; i < 8; ++i)
                    summary.decoded_bytes |= static_cast<std::uint64_t>(bytes[1 + i]) << (8 * i);
                return Base64Arg { std::string(), summary };
            }
        }
    }
    return std::unexpected(fmt::format("missing {}", name));
}

std::expected<std::string, std::string> app_name_arg(Args const& args)
{
    if (auto value = args.take("app", ArgKind::text)) {
        auto name = trim_white_space(value->get_ref<std::string const&>());
        if (!name.empty())
            return name;
    }
    return std::unexpected(std::string("app required"));
}

} // namespace tolvek
