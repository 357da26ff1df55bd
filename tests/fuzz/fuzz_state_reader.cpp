// The state-file reader must never crash, must accept only JSON that a general parser accepts,
// and whatever it accepts must survive a write and a second read unchanged.

#include "support/state_json.h"
#include "support/text.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto const state = tolvek::read_state_json(text);
    if (!state)
        return 0;

    if (!tolvek::is_valid_utf8(text))
        std::abort();
    try {
        auto const general = nlohmann::json::parse(text);
        if (!(general.is_object() || general.is_array()))
            std::abort();
        if (general.is_object() && !(general.at("device_id").is_string() && general.at("roots").is_object()))
            std::abort();
    } catch (nlohmann::json::out_of_range const&) {
        // A skipped member may hold a number beyond a double's range (valid JSON, which the
        // general parser refuses); nothing more to compare then.
    } catch (...) {
        std::abort();
    }

    auto const written = tolvek::write_state_json(*state);
    auto const again = tolvek::read_state_json(written);
    if (!again || !(*again == *state))
        std::abort();
    if (tolvek::write_state_json(*again) != written)
        std::abort();
    return 0;
}
