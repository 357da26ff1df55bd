#include "app_driver/applescript_quote.h"

namespace tolvek {

std::string applescript_quote(std::string_view value)
{
    std::string out;
    out.reserve(value.size() + 2);
    append_applescript_quoted(out, value);
    return out;
}

void append_applescript_quoted(std::string& out, std::string_view value)
{
    out.push_back('"');
    // Only ASCII bytes are escaped, so working on bytes never splits a UTF-8 sequence; the bytes
    // between escapes are copied as runs.
    std::size_t run = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        std::string_view escaped;
        switch (value[i]) {
        case '"':
            escaped = "\\\"";
            break;
        case '\\':
            escaped = "\\\\";
            break;
        case '\n':
            escaped = "\\n";
            break;
        case '\r':
            escaped = "\\r";
            break;
        default:
            continue;
        }
        out.append(value.substr(run, i - run)).append(escaped);
        run = i + 1;
    }
    out.append(value.substr(run));
    out.push_back('"');
}

} // namespace tolvek
