/*
 * Closes the descriptor held now, when there is one, before storing the new value.
 */
#include "support/unique_fd.h"

#include <unistd.h>

namespace tolvek {

void UniqueFd::reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

} // namespace tolvek
