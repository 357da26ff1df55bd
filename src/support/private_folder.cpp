#include "support/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

namespace tolvek {

bool make_own_private_folder(std::filesystem::path const& folder)
{
    ::mkdir(folder.c_str(), 0700);
    struct stat info {};
    return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()
        && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace tolvek
