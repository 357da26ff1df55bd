#include "support/json_reply.h"

namespace tolvek {

std::string to_compact_json(nlohmann::json const& value) noexcept
{
    try {
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (...) {
        return "null";
    }
}

} // namespace tolvek
