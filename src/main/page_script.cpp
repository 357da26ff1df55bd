#include "main/page_script.h"

namespace tolvek {

std::string_view page_script()
{
    return {};
}

} // namespace tolvek
