#include "main/badge.h"

#include "main/page_script.h"
#include "support/outside_json.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <string>

namespace tolvek {

std::optional<std::optional<std::int64_t>> badge_for_payload(std::string_view payload_json)
{
    // nlohmann's parser keeps its own stack, and destruction is not recursive either, so deeply
    // nested text costs memory in proportion to its length, never the thread's stack.
    auto parsed = parse_outside_json(payload_json);
    if (!parsed)
        return std::nullopt;
    auto const& value = *parsed;
    std::optional<std::int64_t> none;
    if (!value.is_object())
        return none;
    auto pending = value.find("pending");
    if (pending == value.end())
        return none;
    // Integers written without fraction or exponent only: 3.0 and 1e2 are floats here.
    if (pending->is_number_unsigned()) {
        auto count = pending->get<std::uint64_t>();
        if (count >= 1 && count <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::optional<std::int64_t>(static_cast<std::int64_t>(count));
        return none;
    }
    if (pending->is_number_integer()) {
        auto count = pending->get<std::int64_t>();
        if (count >= 1)
            return std::optional<std::int64_t>(count);
    }
    return none;
}

void on_badge_event(Window& window, std::string_view payload_json)
{
    auto badge = badge_for_payload(payload_json);
    if (!badge)
        return;
    (void)window.set_badge_count(*badge);
}

void register_badge_listener(ShellHandle& shell, std::shared_ptr<Window> window)
{
    shell.listen(std::string(BADGE_EVENT), [window = std::move(window)](std::string_view payload) {
        on_badge_event(*window, payload);
    });
}

} // namespace tolvek
