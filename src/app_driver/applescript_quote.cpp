#include "app_driver/applescript_quote.h"

namespace tolvek {

std::string applescript_quote(std::string_view value)
{
    std::string out;
    out.reserve(value.size() + 2);
    out.push_back('"');
    // Only ASCII bytes are escaped, so working on bytes never splits a UTF-8 sequence.
    for (char c : value) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

} // namespace tolvek
